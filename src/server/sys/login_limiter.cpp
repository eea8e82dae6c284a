/*
 * Decides whether a sign-in attempt may go on by counting failures in two tables, one keyed by a
 * digest of account and address, the other by address alone. Begin judges both tables under mu_,
 * waits while only unfinished attempts stand in the way, then raises inFlight in each. The Attempt
 * it returns leads back to Finish, which lowers inFlight, records the outcome and wakes the
 * waiters. Each table is a map plus a list of the same keys in order of expiry, and an entry holds
 * the iterator of its own list node, so map and list must change together.
 */
#include "server/sys/login_limiter.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace server::sys {

SignInLimiter::Settings SignInLimiter::Normalized(Settings s) {
  s.failuresBeforeLock = std::max(s.failuresBeforeLock, 1);
  s.addressFailures = std::max(s.addressFailures, 1);
  s.firstLock = std::max(s.firstLock, std::chrono::seconds(1));
  // Raised after firstLock and before forgetAfter, since each bound builds on the one before:
  // firstLock 10 s with longestLock 5 s gives 10 s for both.
  s.longestLock = std::max(s.longestLock, s.firstLock);
  // A lock must not be forgotten while it holds.
  s.forgetAfter = std::max(s.forgetAfter, s.longestLock);
  s.addressWindow = std::max(s.addressWindow, std::chrono::seconds(1));
  // With zero, the first insertion would find its table full and take the front of an empty list.
  s.maxKeys = std::max<std::size_t>(s.maxKeys, 1);
  s.inFlightWait = std::max(s.inFlightWait, std::chrono::milliseconds(0));
  s.maxWaiting = std::max(s.maxWaiting, 0);
  return s;
}

// Typed user names may be as long as a request body: the table keeps a fixed-size digest of the
// pair instead.
std::string SignInLimiter::AccountKey(std::string_view account, std::string_view address) {
  // Length first, so no other pair of texts gives the same bytes.
  std::string pair = std::to_string(address.size());
  pair += ':';
  pair += address;
  pair += account;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(pair.data(), pair.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

namespace {

// Rounds up, so a caller who waits this long is not early: 2.1 s gives 3, and 0.2 s gives 1.
int WholeSecondsUntil(LoginLimiter::Clock::time_point until, LoginLimiter::Clock::time_point now) {
  const double s = std::chrono::duration<double>(until - now).count();
  return std::max(1, static_cast<int>(std::ceil(s)));
}

}  // namespace

LoginLimiter::LoginLimiter(Settings settings, Now now) : settings_(Normalized(settings)), now_(std::move(now)) {}

SignInLimiter::Attempt::Attempt(Attempt&& o) noexcept
    : limiter_(o.limiter_),
      accountKey_(std::move(o.accountKey_)),
      address_(std::move(o.address_)),
      wait_(o.wait_),
      busy_(o.busy_) {
  // Only the new object may report the outcome; otherwise the destructor of the old one would end
  // the same attempt a second time.
  o.limiter_ = nullptr;
}

SignInLimiter::Attempt::~Attempt() {
  // Gives back the inFlight places of an attempt left without an outcome. After Failed or
  // Succeeded limiter_ is null, so nothing is counted twice.
  if (limiter_) limiter_->Finish(accountKey_, address_, Outcome::None);
}

void SignInLimiter::Attempt::Failed() {
  if (!limiter_) return;
  limiter_->Finish(accountKey_, address_, Outcome::Failed);
  limiter_ = nullptr;
}

void SignInLimiter::Attempt::Succeeded() {
  if (!limiter_) return;
  limiter_->Finish(accountKey_, address_, Outcome::Succeeded);
  limiter_ = nullptr;
}

// Doubles firstLock for each failure past the threshold. With the default settings the 5th failure
// gives 1 s, the 6th 2 s, the 13th 256 s, and the 14th reaches 512 s and is cut to 300 s. The loop
// stops at longestLock, so a large count cannot overflow the duration.
LoginLimiter::Clock::duration LoginLimiter::LockFor(int failures) const {
  Clock::duration d = settings_.firstLock;
  for (int i = settings_.failuresBeforeLock; i < failures && d < settings_.longestLock; ++i) d *= 2;
  return std::min<Clock::duration>(d, settings_.longestLock);
}

void LoginLimiter::Sweep(Clock::time_point now) {
  // Each list is in the order its entries expire, so only its front needs looking at.
  while (!accountOrder_.empty()) {
    auto it = accounts_.find(accountOrder_.front());
    const AccountEntry& e = it->second;
    if (e.inFlight > 0 || now < std::max(e.touched + settings_.forgetAfter, e.lockedUntil)) break;
    // The list node goes first because its iterator lives in the map entry.
    accountOrder_.erase(e.order);
    accounts_.erase(it);
  }
  while (!addressOrder_.empty()) {
    auto it = addresses_.find(addressOrder_.front());
    const AddressEntry& e = it->second;
    if (e.inFlight > 0 || now < e.windowEnd) break;
    addressOrder_.erase(e.order);
    addresses_.erase(it);
  }
}

LoginLimiter::AccountEntry& LoginLimiter::AccountAt(const std::string& key, Clock::time_point now) {
  auto it = accounts_.find(key);
  if (it == accounts_.end()) {
    if (accounts_.size() >= settings_.maxKeys) {
      accounts_.erase(accountOrder_.front());
      accountOrder_.pop_front();
    }
    it = accounts_.emplace(key, AccountEntry{}).first;
    it->second.order = accountOrder_.insert(accountOrder_.end(), key);
  } else {
    // Splicing moves the node without invalidating the stored iterator.
    accountOrder_.splice(accountOrder_.end(), accountOrder_, it->second.order);
  }
  it->second.touched = now;
  return it->second;
}

// The window is fixed, not sliding: later attempts neither extend it nor move the entry. Only a
// new window moves it to the back, which keeps the list sorted by windowEnd.
LoginLimiter::AddressEntry& LoginLimiter::AddressAt(const std::string& address, Clock::time_point now) {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) {
    if (addresses_.size() >= settings_.maxKeys) {
      addresses_.erase(addressOrder_.front());
      addressOrder_.pop_front();
    }
    it = addresses_.emplace(address, AddressEntry{}).first;
    it->second.order = addressOrder_.insert(addressOrder_.end(), address);
    it->second.windowEnd = now + settings_.addressWindow;
  } else if (now >= it->second.windowEnd) {
    it->second.failures = 0;
    it->second.windowEnd = now + settings_.addressWindow;
    addressOrder_.splice(addressOrder_.end(), addressOrder_, it->second.order);
  }
  return it->second;
}

int LoginLimiter::AddressWaitLocked(const std::string& address, Clock::time_point now) {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return 0;
  const AddressEntry& e = it->second;
  if (now < e.windowEnd && e.failures >= settings_.addressFailures) return WholeSecondsUntil(e.windowEnd, now);
  return 0;
}

// Attempts still being checked may all fail: until they end, no more are let in than the failures
// left before either limit.
bool LoginLimiter::HeldBackLocked(const std::string& accountKey, const std::string& address, Clock::time_point now) {
  if (auto it = addresses_.find(address); it != addresses_.end()) {
    const AddressEntry& e = it->second;
    const int failures = now < e.windowEnd ? e.failures : 0;
    if (e.inFlight > 0 && failures + e.inFlight >= settings_.addressFailures) return true;
  }
  if (auto it = accounts_.find(accountKey); it != accounts_.end()) {
    const AccountEntry& e = it->second;
    // With a limit of 5 and 3 failures, two attempts may run and a third waits, as 3 + 2 reaches
    // 5. Once a lock has run out the failures remain, so attempts go one at a time. inFlight must
    // be above zero, or there would be no attempt to wait for.
    if (e.inFlight > 0 && e.failures + e.inFlight >= settings_.failuresBeforeLock) return true;
  }
  return false;
}

int LoginLimiter::AddressWait(std::string_view address) {
  std::lock_guard lock(mu_);
  return AddressWaitLocked(std::string(address), now_());
}

LoginLimiter::Attempt LoginLimiter::Begin(std::string_view account, std::string_view address) {
  std::string key = AccountKey(account, address);
  std::string addr(address);
  std::unique_lock lock(mu_);
  // On the real clock: the waiting is real whatever clock the limits are counted on.
  const auto deadline = std::chrono::steady_clock::now() + settings_.inFlightWait;
  Clock::time_point now;
  for (;;) {
    // Read again on each pass, since locks and windows may have ended during the wait.
    now = now_();
    Sweep(now);
    if (int wait = AddressWaitLocked(addr, now)) return Refused(wait);
    if (auto it = accounts_.find(key); it != accounts_.end() && now < it->second.lockedUntil)
      return Refused(WholeSecondsUntil(it->second.lockedUntil, now));
    if (!HeldBackLocked(key, addr, now)) break;
    // Tested after the limits, so an attempt whose time ran out is judged once more before it is
    // answered busy.
    if (waiting_ >= settings_.maxWaiting || std::chrono::steady_clock::now() >= deadline) return HeldBack();
    ++waiting_;
    // Releases mu_ while waiting so that Finish can run. A spurious wake only causes another pass.
    finished_.wait_until(lock, deadline);
    --waiting_;
  }

  // Still under the lock that covered the judgement, so no other attempt can take the same place
  // in between.
  ++AccountAt(key, now).inFlight;
  ++AddressAt(addr, now).inFlight;
  return Admitted(this, std::move(key), std::move(addr));
}

void LoginLimiter::Finish(const std::string& accountKey, const std::string& address, Outcome outcome) noexcept {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  // Waiting attempts judge again once this one is counted (the lock is held until then).
  finished_.notify_all();

  if (auto it = accounts_.find(accountKey); it != accounts_.end()) {
    AccountEntry& e = it->second;
    // A full table may have dropped the entry and a later attempt created it anew, so the count
    // must not go below zero.
    if (e.inFlight > 0) --e.inFlight;
    if (outcome == Outcome::Failed) {
      ++e.failures;
      // The key is present, so this inserts and evicts nothing, and e stays valid.
      AccountAt(accountKey, now);  // touched now
      if (e.failures >= settings_.failuresBeforeLock) e.lockedUntil = now + LockFor(e.failures);
    } else if (outcome == Outcome::Succeeded) {
      e.failures = 0;
      e.lockedUntil = {};
    }
    // An entry with nothing left to remember is dropped at once rather than at a later sweep.
    if (e.failures == 0 && e.inFlight == 0) {
      accountOrder_.erase(e.order);
      accounts_.erase(it);
    }
  }

  if (auto it = addresses_.find(address); it != addresses_.end()) {
    AddressEntry& e = it->second;
    if (e.inFlight > 0) --e.inFlight;
    // A success leaves the address count alone, so one valid account does not clear the failures
    // made on others.
    if (outcome == Outcome::Failed) ++AddressAt(address, now).failures;  // a new window when the old one ended
    if (e.failures == 0 && e.inFlight == 0) {
      addressOrder_.erase(e.order);
      addresses_.erase(it);
    }
  }
}

std::size_t LoginLimiter::TrackedAccounts() {
  std::lock_guard lock(mu_);
  // Sweeps first because expired entries otherwise stay until the next Begin.
  Sweep(now_());
  return accounts_.size();
}

std::size_t LoginLimiter::TrackedAddresses() {
  std::lock_guard lock(mu_);
  Sweep(now_());
  return addresses_.size();
}

}  // namespace server::sys
