#pragma once
// Limits on failed sign-ins, so passwords cannot be guessed at the speed of the hardware.
//
// Per account and client address together: after `failuresBeforeLock` failures in a row, the
// next attempts are refused at once for a growing time (1 s, 2 s, 4 s … up to `longestLock`),
// and a success starts the count again. Keyed by the address too, so an attacker elsewhere
// cannot lock the real user out. Per client address: past `addressFailures` failures within one
// `addressWindow`, the rest of that window is refused at once.
//
// Refusals come only from failures that happened. Attempts still being checked may all fail, so
// no more are let in than the failures left before a limit: an attempt that only they hold back
// waits for them to end (at most `inFlightWait`) and is then judged on the failures counted by
// then. A burst of simultaneous guesses thus gets no more tries than the same guesses one after
// another, and simultaneous right passwords all go through. An attempt still held back when
// the wait ends, or finding `maxWaiting` attempts already waiting, is answered busy: nothing was
// checked or counted. Memory is bounded: entries expire, and each table keeps at most `maxKeys`
// (the least recently used go first).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server::sys {

// The limits as sign-in uses them: kept in this process (LoginLimiter) or shared by several
// instances. Every implementation follows the rules above.
class SignInLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Settings {
    int failuresBeforeLock = 5;
    std::chrono::seconds firstLock{1};
    std::chrono::seconds longestLock{300};
    // Failures of an account at an address are forgotten after this long without another
    // (never sooner than longestLock).
    std::chrono::seconds forgetAfter{900};
    int addressFailures = 100;
    std::chrono::seconds addressWindow{60};
    std::size_t maxKeys = 65536;  // per table
    // How long an attempt held back by attempts in flight waits for them (on the real clock).
    std::chrono::milliseconds inFlightWait{5000};
    // Attempts waiting so at once, each holding its request's thread; one more is busy at once.
    int maxWaiting = 32;
  };

  class Attempt;

  virtual ~SignInLimiter() = default;

  // Whole seconds (at least 1) the address must wait before its next attempt; 0 when it may try.
  // Looks only: a caller that goes on takes an Attempt.
  virtual int AddressWait(std::string_view address) = 0;

  // Starts an attempt for `account` (any text naming it: the same account must always give the
  // same text) from `address`. Refused when either limit is reached (see Attempt::WaitSeconds),
  // or busy (Attempt::Busy); may first wait for attempts in flight (see above).
  virtual Attempt Begin(std::string_view account, std::string_view address) = 0;

  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    // An attempt that neither failed nor succeeded (a database or busy error) counts as nothing.
    ~Attempt();

    // True when the attempt may go on.
    explicit operator bool() const { return limiter_ != nullptr; }
    // Whole seconds (at least 1) until a refused attempt may be made again; 0 when admitted.
    int WaitSeconds() const { return wait_; }
    // Refused only because attempts in flight did not end in time: no limit was reached, and it
    // may be tried again at once (WaitSeconds is 1).
    bool Busy() const { return busy_; }

    // The password was wrong (or the account unknown): counts against both limits.
    void Failed();
    // The password was right: the account's count at this address starts again.
    void Succeeded();

   private:
    friend class SignInLimiter;
    Attempt(SignInLimiter* l, std::string accountKey, std::string address, int wait, bool busy = false)
        : limiter_(l), accountKey_(std::move(accountKey)), address_(std::move(address)), wait_(wait), busy_(busy) {}
    SignInLimiter* limiter_;
    std::string accountKey_;
    std::string address_;
    int wait_;
    bool busy_;
  };

 protected:
  enum class Outcome { None, Failed, Succeeded };

  static Attempt Admitted(SignInLimiter* l, std::string accountKey, std::string address) {
    return Attempt(l, std::move(accountKey), std::move(address), 0);
  }
  static Attempt Refused(int waitSeconds) { return Attempt(nullptr, {}, {}, waitSeconds); }
  static Attempt HeldBack() { return Attempt(nullptr, {}, {}, 1, true); }
  // Ends an admitted attempt. Must not throw: it runs from Attempt's destructor.
  virtual void Finish(const std::string& accountKey, const std::string& address, Outcome outcome) noexcept = 0;

  static Settings Normalized(Settings s);
  // A fixed-size digest of the account text and the address, the key of the account's count.
  static std::string AccountKey(std::string_view account, std::string_view address);
};

class LoginLimiter final : public SignInLimiter {
 public:
  explicit LoginLimiter(Settings settings, Now now = Clock::now);
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  int AddressWait(std::string_view address) override;
  Attempt Begin(std::string_view account, std::string_view address) override;

  // Keys held, for the memory bound.
  std::size_t TrackedAccounts();
  std::size_t TrackedAddresses();

 private:
  struct AccountEntry {
    int failures = 0;
    int inFlight = 0;
    Clock::time_point lockedUntil{};
    Clock::time_point touched{};
    std::list<std::string>::iterator order;
  };
  struct AddressEntry {
    int failures = 0;
    int inFlight = 0;
    Clock::time_point windowEnd{};
    std::list<std::string>::iterator order;
  };

  void Finish(const std::string& accountKey, const std::string& address, Outcome outcome) noexcept override;
  void Sweep(Clock::time_point now);
  AccountEntry& AccountAt(const std::string& key, Clock::time_point now);
  AddressEntry& AddressAt(const std::string& address, Clock::time_point now);
  int AddressWaitLocked(const std::string& address, Clock::time_point now);
  bool HeldBackLocked(const std::string& accountKey, const std::string& address, Clock::time_point now);
  Clock::duration LockFor(int failures) const;

  const Settings settings_;
  const Now now_;
  std::mutex mu_;
  std::condition_variable finished_;  // an attempt ended
  int waiting_ = 0;
  // Least recently touched first.
  std::list<std::string> accountOrder_;
  std::unordered_map<std::string, AccountEntry> accounts_;
  std::list<std::string> addressOrder_;
  std::unordered_map<std::string, AddressEntry> addresses_;
};

}  // namespace server::sys
