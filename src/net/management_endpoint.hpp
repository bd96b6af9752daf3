#pragma once
// Where the management API is reached: the loopback port its listener is bound to and this
// launch's bearer token. The cell is filled once, when the server has bound, and stays empty
// before that, so a sidecar started earlier gets neither. The sidecar launches read it.
//
// The token is a credential: it goes into a sidecar's environment and nowhere else, never
// into a log line or a file.
//
// Thread-safety: every member may be called from any thread.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace quillop::net {

class ManagementEndpointCell {
 public:
  ManagementEndpointCell() = default;
  ManagementEndpointCell(ManagementEndpointCell const&) = delete;
  ManagementEndpointCell& operator=(ManagementEndpointCell const&) = delete;

  // Stores the bound port and the token. Refused, with the cell unchanged, when it is already
  // set ("Management API endpoint already set"), when `port` is 0, or when `token` is empty or
  // holds anything but visible ASCII (it travels in an environment variable and a header).
  std::expected<void, std::string> set(std::uint16_t port, std::string token);

  // The bound port; none until `set` succeeded.
  std::optional<std::uint16_t> port() const;
  // The token; none until `set` succeeded.
  std::optional<std::string> token() const;

 private:
  mutable std::mutex mutex_;
  std::uint16_t port_ = 0;  // 0 while empty
  std::string token_;
};

// The process's one cell; the application fills it when its management API has bound.
ManagementEndpointCell& management_endpoint();

}  // namespace quillop::net
