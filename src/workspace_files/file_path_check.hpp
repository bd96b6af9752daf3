#pragma once

// The check every file path handed in by the interface passes before it is opened: it must be
// absolute, and neither its lexical form nor its resolved form (symbolic links of its nearest
// existing ancestor followed) may lie in a protected system or credential folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::workspace_files {

inline constexpr std::string_view kPathMustBeAbsolute = "Path must be absolute";
inline constexpr std::string_view kProtectedSystemDirectory =
    "Access denied: protected system directory";
inline constexpr std::string_view kProtectedCredentialDirectory =
    "Access denied: protected credential directory";
inline constexpr std::string_view kPathTooLong = "Path is too long";
inline constexpr std::string_view kPathHoldsNul = "Path contains a NUL byte";

// Refuses a path text that no system call could take as it is, before anything else looks
// at it: one holding a NUL byte (the system would read a shorter name) with `kPathHoldsNul`,
// one longer than PATH_MAX bytes or with a component longer than NAME_MAX with
// `kPathTooLong`. Linear in the text's length, so an oversized text costs next to nothing.
std::expected<void, std::string> check_path_text(std::string_view path);

// The normalised absolute path (lexical: "." dropped, ".." removes the last kept component),
// or `check_path_text`'s refusal, or one of the three texts above. The home folder is HOME, else the password database's.
std::expected<std::filesystem::path, std::string> validate_file_path(std::string_view path);

// The same against an explicit home folder (nothing: only the system folders are refused).
std::expected<std::filesystem::path, std::string> validate_file_path(
    std::string_view path, std::optional<std::filesystem::path> const& home);

// Refuses a path inside a protected folder (a folder is a leading run of the path's
// components); the first folder of the table that contains it decides the text.
std::expected<void, std::string> reject_blacklisted_path(
    std::filesystem::path const& path, std::optional<std::filesystem::path> const& home);

// The lexical normalisation of `validate_file_path`, for an absolute path.
std::filesystem::path normalize_lexically(std::filesystem::path const& path);

}  // namespace quillop::workspace_files
