#pragma once

// The headless backend's bridge to the interface: a Unix socket (mode 0600, callers checked
// to be this user) over which clients exchange one JSON object per line.
//
//   request  {"id":1,"cmd":"cmd_get_platform","args":{}}     ("args" may be left out)
//   answer   {"id":1,"ok":true,"result":...} or {"id":1,"ok":false,"error":...}; a binary
//            answer (a file's raw bytes) is {"id":1,"ok":true,"bytes":"<standard base64>"}
//   event    {"event":"name","payload":...}  (every emitted event, to every client;
//            "target" names the window of an event sent to one window)
//
// Requests go through the IPC invoke path of the application, so `__shell.*` controls and
// the application's commands answer alike. A line that is not a request is answered with
// an error frame whose id is that of the line when it has one.

#include "framework/app.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::framework {

class Bridge {
 public:
  // Listens at `socket_path` (replacing a file already there), serving on `runtime`, which
  // must outlive the bridge.
  static std::expected<std::unique_ptr<Bridge>, std::string> open(AppHandle app, std::filesystem::path socket_path,
                                                                   runtime::Runtime& runtime);

  // Closes every client, waits a bounded time for them to go and removes the socket file.
  // Requires: not called on a runtime thread.
  ~Bridge();
  Bridge(Bridge const&) = delete;
  Bridge& operator=(Bridge const&) = delete;

  struct Impl;

 private:
  explicit Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The longest request line a client may send.
inline constexpr std::size_t bridge_max_line_bytes = 64 * 1024 * 1024;
inline constexpr std::chrono::seconds bridge_shutdown_patience{2};
// A client that lets this much output pile up unread is disconnected.
inline constexpr std::size_t bridge_max_pending_bytes = 256 * 1024 * 1024;

}  // namespace quillop::framework
