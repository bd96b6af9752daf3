#include "managed_codex/lookup.hpp"

#include "base/try.hpp"
#include "fs/file_io.hpp"
#include "json/json.hpp"
#include "text/white_space.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillop::managed_codex {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool present_and_not_blank(std::optional<std::string> const& value) {
  return value && !text::is_blank(*value);
}

// `path` starts with every component of `root` and has at least one more.
bool strictly_inside(std::filesystem::path const& path, std::filesystem::path const& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows as an empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_reserved_device_name(std::string_view segment) {
  auto const stem = upper_ascii(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<InstalledJson> read_installed_json() {
  auto root = runtime_root();
  if (!root) return std::nullopt;
  auto text = fs::read_file(*root / "installed.json");
  if (!text) return std::nullopt;
  auto record = json::from_text<InstalledJson>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

bool is_canonical_runtime_version(std::string_view text) {
  std::size_t at = 0;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    std::size_t const start = at;
    while (at < text.size() && is_ascii_digit(text[at])) ++at;
    if (at == start) return false;
  }
  if (at == text.size()) return true;
  if (text[at] != '-' || at + 1 == text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at) + 1, text.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; });
}

bool installed_meta_has_required_security(InstalledJson const& record, std::string_view platform) {
  if (!is_canonical_runtime_version(record.version)) return false;
  if (record.platform != platform) return false;
  if (!present_and_not_blank(record.manifestSignature)) return false;
  if (record.artifactSignatureVerified != true) return false;
  if (!record.platformSignature) return false;
  auto const& proof = *record.platformSignature;
  // Linux has no code-signing tool: the archive's own minisign signature, checked before the
  // installation, is the proof of the executable.
  if (platform == "linux-x64") return proof.type == "minisign";
  if (platform == "darwin-x64" || platform == "darwin-arm64")
    return proof.type == "codesign" && present_and_not_blank(proof.teamId);
  if (platform == "win32-x64")
    return proof.type == "authenticode" && proof.certificateSha256 &&
           normalize_sha256_hex(*proof.certificateSha256).has_value();
  return false;
}

std::optional<std::filesystem::path> binary_path_for_installed_meta(InstalledJson const& record,
                                                                    std::string_view platform) {
  if (record.platform != platform || !is_canonical_runtime_version(record.version)) return std::nullopt;
  auto root = runtime_root();
  if (!root) return std::nullopt;
  auto const install_dir = *root / record.version / record.platform;
  if (!strictly_inside(install_dir, *root)) return std::nullopt;
  if (record.executableRelativePath) {
    auto const& recorded = *record.executableRelativePath;
    auto segments = validate_executable_relative_path(recorded);
    if (!segments && recorded.find('\\') != std::string::npos) {
      std::string forward = recorded;
      std::replace(forward.begin(), forward.end(), '\\', '/');
      segments = validate_executable_relative_path(forward);
    }
    if (segments) {
      auto candidate = install_dir;
      for (auto const& segment : *segments) candidate /= segment;
      if (is_regular_file_within_runtime_root(candidate)) return candidate;
    }
  }
  for (auto const& fallback : {install_dir / "codex", install_dir / "bin" / "codex"})
    if (is_regular_file_within_runtime_root(fallback)) return fallback;
  return std::nullopt;
}

bool is_regular_file_within_runtime_root(std::filesystem::path const& path) {
  std::error_code error;
  auto const status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  auto root = runtime_root();
  if (!root) return false;
  auto const resolved_root = std::filesystem::canonical(*root, error);
  if (error) return false;
  auto const resolved = std::filesystem::canonical(path, error);
  if (error) return false;
  return strictly_inside(resolved, resolved_root);
}

std::optional<std::filesystem::path> managed_codex_binary_path(std::string_view platform) {
  auto record = read_installed_json();
  if (!record || !installed_meta_has_required_security(*record, platform)) return std::nullopt;
  return binary_path_for_installed_meta(*record, platform);
}

ManagedCodexRuntimeInstallState runtime_install_state(runtime::Clock const& clock) {
  ManagedCodexRuntimeInstallState state{
      .status = "not-installed",
      .usable = false,
      .requiredVersion = std::string(kRequiredCodexVersion),
      .installedVersion = std::nullopt,
      .platform = std::string(kPlatform),
      .installedAt = std::nullopt,
      .lastCheckedAt = now_iso(clock),
  };
  auto record = read_installed_json();
  if (!record) return state;
  state.installedVersion = record->version;
  state.installedAt = record->installedAt;
  bool const found = binary_path_for_installed_meta(*record, kPlatform).has_value();
  bool const proven = installed_meta_has_required_security(*record, kPlatform);
  if (record->version != kRequiredCodexVersion || record->platform != kPlatform) {
    state.status = "update-required";
    state.usable = found && record->platform == kPlatform && proven;
  } else if (!found) {
    state.status = "error";
    state.error = "Installed metadata exists, but the managed Codex binary is missing";
  } else if (proven) {
    state.status = "installed";
    state.usable = true;
  } else {
    state.status = "update-required";
    state.error = "Managed Codex runtime requires refreshed signed install metadata";
  }
  return state;
}

std::expected<std::vector<std::string>, std::string> validate_relative_archive_path(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("Archive entry path is empty"));
  if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos ||
      text.find("//") != std::string_view::npos)
    return std::unexpected("Archive entry contains an unsafe separator: " + std::string(text));
  auto const not_normalized = [&] {
    return std::unexpected("Archive entry must be a relative normalized path: " + std::string(text));
  };
  if (text.front() == '/') return not_normalized();
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto const end = std::min(text.find('/', start), text.size());
    auto const component = text.substr(start, end - start);
    // A trailing "/" ends the text with an empty component, which a path parser drops.
    // A "." is dropped unless it comes first, where it is refused below.
    bool const dropped = (component.empty() && end == text.size()) || (component == "." && !components.empty());
    if (!dropped) components.push_back(component);
    if (end == text.size()) break;
    start = end + 1;
  }
  if (!components.empty() && components.front() == ".") return not_normalized();
  if (std::find(components.begin(), components.end(), "..") != components.end()) return not_normalized();
  std::vector<std::string> segments;
  for (auto const segment : components) {
    if (segment.find(':') != std::string_view::npos || segment.ends_with('.') || segment.ends_with(' ') ||
        is_reserved_device_name(segment))
      return std::unexpected("Archive entry contains unsafe segment: " + std::string(text));
    if (segments.size() >= 64 || segment.size() > 255)
      return std::unexpected("Archive entry path is too deep or too long: " + std::string(text));
    segments.emplace_back(segment);
  }
  return segments;
}

std::expected<std::vector<std::string>, std::string> validate_executable_relative_path(std::string_view text) {
  if (text.ends_with('/')) return std::unexpected(std::string("Managed Codex executable path must point to a file"));
  QUILLOP_TRY(auto segments, validate_relative_archive_path(text));
  auto const& last = segments.back();
  if (last != "codex" && last != "codex.exe" && last != "codex.cmd")
    return std::unexpected("Managed Codex executable must be codex/codex.exe/codex.cmd, got " + std::string(text));
  return segments;
}

std::expected<bool, std::string> has_path_entry(std::filesystem::path const& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected("[managed-codex] Failed to inspect path " + path.string() + ": " +
                         std::system_category().message(errno));
}

std::expected<void, std::string> remove_path_entry(std::filesystem::path const& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("[managed-codex] Failed to inspect path " + path.string() + ": " +
                           std::system_category().message(errno));
  }
  std::error_code error;
  if (S_ISDIR(info.st_mode)) {
    // remove_all removes links inside as links; it never follows one.
    std::filesystem::remove_all(path, error);
    if (error) return std::unexpected("[managed-codex] Failed to remove directory " + path.string() + ": " + error.message());
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("[managed-codex] Failed to remove file " + path.string() + ": " +
                           std::system_category().message(errno));
  return {};
}

}  // namespace quillop::managed_codex
