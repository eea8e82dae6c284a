#pragma once
// printf-style formatting for the system's message texts ("%s", "%d", "%v", "%f", "%.2f", "%%").
// Messages are stored as format strings and filled at run time, so this is run-time formatting
// over a small closed set of argument kinds.
#include <cstdint>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace base::utils {

// One formatting argument. Anything with a ToString() member or a string conversion also fits.
class FmtArg {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(const std::string& s) : v_(s) {}
  FmtArg(const char* s) : v_(std::string(s ? s : "")) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(float d) : v_(static_cast<double>(d)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T i) : v_(static_cast<std::uint64_t>(i)) {}
  template <class T>
    requires requires(const T& t) { { t.what() } -> std::convertible_to<const char*>; }
  FmtArg(const T& e) : v_(std::string(e.what())) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats `format` with the arguments. Missing arguments print "%!v(MISSING)", extra ones are
// appended as "%!(EXTRA ...)", the way the messages' original formatter behaves.
std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    return SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
  }
}

// A value in its default text form ("%v").
std::string DefaultText(const FmtArg& a);

}  // namespace base::utils
