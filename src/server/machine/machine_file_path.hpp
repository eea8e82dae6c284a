#pragma once
// Path texts of the machine files feature: the lexical rule that keeps every request inside its
// file entry, and the checks on names that come from the browser.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server::machine::filepath {

// Longest path accepted (PATH_MAX of Linux) and longest file name (NAME_MAX).
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 255;

// Lexical normal form: repeated "/" collapsed, "." segments dropped, ".." removing the segment
// before it and never climbing above the root, no trailing "/". "" gives ".".
//   "/home//app/./logs/../a.log/" -> "/home/app/a.log"     "/../etc" -> "/etc"
std::string Clean(std::string_view path);

// Whether the normal-form `path` is `root` itself or lies below it. A root of "/" holds every
// absolute path; a relative path is never inside an absolute root.
bool Within(std::string_view root, std::string_view path);

// The text after the last "/" (the whole text when it has none).
std::string_view LastElement(std::string_view path);
// The directory of a normal-form absolute path: "/a/b" -> "/a", "/a" -> "/", "/" -> "/".
std::string Parent(std::string_view path);
// dir + "/" + name, without doubling the root's "/".
std::string Join(std::string_view dir, std::string_view name);

// Why a requested path cannot be used at all (a NUL byte, too long), or nothing.
std::optional<std::string> PathProblem(std::string_view path);

// The name an uploaded file is created under: the name the browser sent reduced to its last
// path element. Nothing (and `why`) when that is empty, "." or "..", holds control characters,
// is not UTF-8 or is longer than a file name may be.
std::optional<std::string> UploadName(std::string_view sent, std::string& why);

}  // namespace server::machine::filepath
