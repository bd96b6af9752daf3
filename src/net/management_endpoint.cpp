/*
 * Keeps a port and a token behind one mutex, written together once and read as copies. A non-zero
 * port marks the cell as filled, so `set` refuses port 0 and both readers test the port.
 */
#include "net/management_endpoint.hpp"

#include <algorithm>

namespace quillop::net {

std::expected<void, std::string> ManagementEndpointCell::set(std::uint16_t port,
                                                             std::string token) {
  if (port == 0) return std::unexpected(std::string("Management API port 0 is not a bound port"));
  if (token.empty()) return std::unexpected(std::string("Management API token is empty"));
  bool const visible = std::ranges::all_of(token, [](char c) { return c > 0x20 && c < 0x7F; });
  if (!visible)
    return std::unexpected(
        std::string("Management API token holds characters outside visible ASCII"));
  std::lock_guard lock(mutex_);
  // Tested under the lock that also covers both writes, so of two racing calls one stores its pair
  // and the other gets the error.
  if (port_ != 0) return std::unexpected(std::string("Management API endpoint already set"));
  port_ = port;
  token_ = std::move(token);
  return {};
}

std::optional<std::uint16_t> ManagementEndpointCell::port() const {
  std::lock_guard lock(mutex_);
  if (port_ == 0) return std::nullopt;
  return port_;
}

std::optional<std::string> ManagementEndpointCell::token() const {
  std::lock_guard lock(mutex_);
  if (port_ == 0) return std::nullopt;
  return token_;
}

ManagementEndpointCell& management_endpoint() {
  static ManagementEndpointCell cell;
  return cell;
}

}  // namespace quillop::net
