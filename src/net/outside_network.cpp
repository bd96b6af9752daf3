/*
 * Reads the two outside-network variables into plain settings and lays those over a client's
 * settings. Applying replaces both fields whole, so a variable that was unset clears what the
 * client settings held before.
 */
#include "net/outside_network.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "log/logger.hpp"

namespace quillop::net {

void OutsideNetworkSettings::apply_to(ClientSettings& settings) const {
  settings.ca_file = ca_file;
  settings.connect_to = connect_to;
}

// Runs of separators count as one, so no empty entry comes out: "a:443:b:8443,, c:443:d:9" gives
// two entries. The shape of an entry is not checked here.
std::vector<std::string> parse_connect_to(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    auto const start = text.find_first_not_of(", \t\r\n", at);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(", \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    entries.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return entries;
}

OutsideNetworkSettings outside_network_settings_from_environment() {
  OutsideNetworkSettings settings;
  // A blank value counts as unset, but any other is kept untrimmed.
  if (char const* ca = std::getenv(std::string(kCaFileVariable).c_str());
      ca != nullptr && std::string_view(ca).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    settings.ca_file = ca;
    log::unified_log(log::LogLevel::info, fmt::format("[net] {}={}", kCaFileVariable, settings.ca_file));
  }
  if (char const* connect = std::getenv(std::string(kConnectToVariable).c_str()); connect != nullptr) {
    settings.connect_to = parse_connect_to(connect);
    if (!settings.connect_to.empty())
      log::unified_log(log::LogLevel::info,
                       fmt::format("[net] {}={}", kConnectToVariable, fmt::join(settings.connect_to, ",")));
  }
  return settings;
}

}  // namespace quillop::net
