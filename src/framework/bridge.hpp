#pragma once

// The headless backend's bridge to the interface: a Unix socket (mode 0600, callers checked
// to be this user) over which clients exchange one JSON object per line.
//
//   request  {"id":1,"cmd":"cmd_get_platform","args":{}}     ("args" may be left out;
//            "window" names the calling window, "main" when left out)
//   answer   {"id":1,"ok":true,"result":...} or {"id":1,"ok":false,"error":...}; a binary
//            answer (a file's raw bytes) is {"id":1,"ok":true,"bytes":"<standard base64>"}
//   event    {"event":"name","payload":...}  (every emitted event, to every client;
//            "target" names the window of an event sent to one window)
//
// Requests go through the IPC invoke path of the application, so `__shell.*` controls and
// the application's commands answer alike. A line that is not a request is answered with
// an error frame that names the fault (not JSON, a byte-order mark, not UTF-8, an id that
// cannot be echoed exactly) and whose id is that of the line when it has one that can. An id
// is a string or an integer of at most 64 bits; left out or null, answers carry null.
// A client that shuts its write side still gets the answers of the requests it sent.
//
// Each client's unsent output is bounded: over `bridge_outbound_limit` the client counts as
// congested on the application's `Outflow` (the event-stream relays then read no further), and
// one that takes nothing for `bridge_stuck_patience` meanwhile, or lets more than
// `bridge_max_pending_bytes` pile up, is disconnected with a log line.

#include "framework/app.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace quillop::framework {

class Bridge {
 public:
  // Listens at `socket_path` (replacing a file already there); stuck clients are timed on
  // `clock`, which must outlive the bridge. Every bridge's sockets are served by one thread
  // of their own (`bridge_reactor`).
  static std::expected<std::unique_ptr<Bridge>, std::string> open(AppHandle app, std::filesystem::path socket_path,
                                                                   runtime::Clock& clock = runtime::system_clock());

  // Closes every client, waits a bounded time for them to go and removes the socket file.
  // Requires: not called on the bridge's own thread.
  ~Bridge();
  Bridge(Bridge const&) = delete;
  Bridge& operator=(Bridge const&) = delete;

  struct Impl;

 private:
  explicit Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The line (without its end) the bridge sends for `answer` to the request whose id written as
// JSON is `id_text`.
std::string answer_frame(std::string_view id_text, Answer const& answer);

// The context whose one thread runs every bridge's sockets, made on first use and kept for the
// life of the process. Tests post to it to hold that thread.
boost::asio::io_context& bridge_reactor();

// Managed state a test puts in place so the application's bridge times stuck clients on
// its own clock; without it the bridge uses the system clock.
struct BridgeClock {
  runtime::Clock& clock;
};

// The longest request line a client may send, not counting its line end.
inline constexpr std::size_t bridge_max_line_bytes = 64 * 1024 * 1024;
inline constexpr std::chrono::seconds bridge_shutdown_patience{2};
// Over this much unsent output a client is congested.
inline constexpr std::size_t bridge_outbound_limit = 4 * 1024 * 1024;
// A congested client that takes nothing for this long is disconnected.
inline constexpr std::chrono::seconds bridge_stuck_patience{10};
// A client whose unsent output would pass this is disconnected; a single frame that meets an
// empty queue (a large answer) is always taken.
inline constexpr std::size_t bridge_max_pending_bytes = 32 * 1024 * 1024;

}  // namespace quillop::framework
