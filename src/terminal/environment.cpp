#include "terminal/environment.hpp"

#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "net/proxy_config.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

namespace quillop::terminal {
namespace {

// The variable as valid text, or nothing.
std::optional<std::string> text_variable(char const* name) {
  char const* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> password_database_shell() {
  long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1U << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_shell == nullptr || *found->pw_shell == '\0') return std::nullopt;
  return std::string(found->pw_shell);
}

bool entry_exists(std::filesystem::path const& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

void set(std::vector<std::string>& changes, std::string_view name, std::string_view value) {
  changes.push_back(fmt::format("{}={}", name, value));
}

void add_proxy_variables(std::vector<std::string>& changes) {
  namespace proxy = net::proxy_config;
  std::optional<std::string> url;
  if (auto settings = proxy::read_proxy_settings_for_general_requests()) {
    auto built = proxy::get_proxy_url(*settings);
    if (built)
      url = std::move(*built);
    else
      log::unified_log(log::LogLevel::error,
                       fmt::format("[terminal] Invalid proxy configuration: {}. Terminal will start without proxy.",
                                   built.error()));
  }
  if (!url) {
    auto const no_proxy = proxy::inherited_no_proxy_with_localhost();
    set(changes, "NO_PROXY", no_proxy);
    set(changes, "no_proxy", no_proxy);
    return;
  }
  changes.emplace_back("ALL_PROXY");
  changes.emplace_back("all_proxy");
  for (auto const name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) set(changes, name, *url);
  proxy::mark_proxy_injected(changes);
  set(changes, "NO_PROXY", proxy::localhost_list);
  set(changes, "no_proxy", proxy::localhost_list);
}

}  // namespace

std::string default_shell() {
  if (auto shell = text_variable("SHELL")) return *shell;
  if (auto shell = password_database_shell()) return *shell;
  return "/bin/sh";
}

std::vector<std::filesystem::path> tool_folders(std::optional<std::filesystem::path> const& resource_dir,
                                                std::optional<std::filesystem::path> const& home) {
  std::vector<std::filesystem::path> candidates;
  if (resource_dir) {
    if (resource_dir->has_parent_path() && resource_dir->parent_path() != *resource_dir)
      candidates.push_back(resource_dir->parent_path() / "bin");
    candidates.push_back(*resource_dir / "binaries");
    candidates.push_back(*resource_dir / "nodejs" / "bin");
  }
  if (home) candidates.push_back(identity::data_folder_in(*home) / "bin");
  std::erase_if(candidates, [](std::filesystem::path const& path) { return !entry_exists(path); });
  return candidates;
}

void inject_terminal_env(process::SpawnOptions& command,
                         std::optional<std::filesystem::path> const& resource_dir,
                         std::optional<std::uint16_t> sidecar_port) {
  auto& changes = command.extra_environment;
  auto const folders = tool_folders(resource_dir, identity::home_folder());
  if (!folders.empty()) {
    std::string path;
    for (auto const& folder : folders) {
      if (!path.empty()) path += ':';
      path += text::decode_utf8_lossy(folder.native());
    }
    if (auto inherited = text_variable("PATH")) path += ":" + *inherited;
    set(changes, "PATH", path);
  }
  add_proxy_variables(changes);
  if (sidecar_port) set(changes, "QUILLOP_PORT", std::to_string(*sidecar_port));
  set(changes, "PROMPT_EOL_MARK", "");
  set(changes, "TERM", kTermValue);
  set(changes, "COLORTERM", kColorTermValue);
  set(changes, "TERM_PROGRAM", kTermProgramValue);
  if (!text_variable("LANG")) set(changes, "LANG", kDefaultLang);
  set(changes, "QUILLOP_TERMINAL", "1");
}

}  // namespace quillop::terminal
