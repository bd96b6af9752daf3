#pragma once

// The network settings every client of an outside service shares, read once at the
// composition root from the environment:
//   QUILLOP_NET_CA_FILE     a PEM bundle trusted instead of the system's store;
//   QUILLOP_NET_CONNECT_TO  curl connect-to entries "HOST:PORT:CONNECT-HOST:CONNECT-PORT",
//                           separated by commas or white space.
// Together they let a test aim a real host name at a local fake over TLS. Neither ever
// applies to a loopback request (see `Request::ca_file`).
//
// Plain values; copy them into each client's `ClientSettings`.

#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace quillop::net {

inline constexpr std::string_view kCaFileVariable = "QUILLOP_NET_CA_FILE";
inline constexpr std::string_view kConnectToVariable = "QUILLOP_NET_CONNECT_TO";

struct OutsideNetworkSettings {
  std::string ca_file{};
  std::vector<std::string> connect_to{};

  // Puts both on `settings`.
  void apply_to(ClientSettings& settings) const;
};

// The settings from the two variables (unset or blank: none), with one INFO line for each
// that is set: "[net] QUILLOP_NET_CA_FILE=<path>", "[net] QUILLOP_NET_CONNECT_TO=<entries>".
OutsideNetworkSettings outside_network_settings_from_environment();

// The entries of a QUILLOP_NET_CONNECT_TO value.
std::vector<std::string> parse_connect_to(std::string_view text);

}  // namespace quillop::net
