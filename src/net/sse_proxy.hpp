#pragma once
// The event-stream relay: the interface asks for a sidecar's event stream per tab, and the
// native side reads it, cuts it into events and re-emits each one as the interface event
// "sse:<tab key>:<type>" with the event's data text. A failed or broken stream is reported
// once as "sse:<tab key>:error"; the relay never reconnects by itself. A turn-ending event
// ("chat:message-complete", "-stopped", "-error") also hands the turn's end-of-turn record
// to the completion seam, on the blocking pool, without waiting for it.
//
// One connection per tab key: a relay task on the runtime, its `active` flag, and a
// generation from one process-wide counter, so a task that ends after its entry was replaced
// leaves the newer entry alone. The map is guarded by one async mutex, held by a start from
// its look-up to its insert and by a task only in its final step, where it emits its error
// and removes its own entry under one hold, so an interface that restarts on the error event
// always finds the tab free.
#include "framework/app.hpp"
#include "net/timings.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::net {

class HttpClient;

inline constexpr std::size_t kSseFragmentCap = 8'388'608;
inline constexpr std::string_view kDefaultTabKey = "__default__";

struct SseEvent {
  std::string type;
  std::string data;
  friend bool operator==(SseEvent const&, SseEvent const&) = default;
};

// One block of lines: "event:" sets the type (trimmed, last wins), "data:" lines are joined
// with "\n" (one leading space dropped); nothing when the block has no data line.
std::optional<SseEvent> parse_sse_event(std::string_view block);

// Cuts a byte stream into blocks at the first "\n\n" or "\r\n\r\n", whichever starts first,
// and drops an unfinished block that grows past `kSseFragmentCap`.
class SseCutter {
 public:
  SseCutter() { buffer_.reserve(4096); }
  // Appends `bytes`; answers the finished blocks, each decoded as UTF-8 with replacement.
  // `keep_going` is asked before each block; once false, the rest is dropped.
  std::vector<std::string> feed(std::string_view bytes, std::function<bool()> const& keep_going);
  // Empties the buffer when it holds more than the cap; answers the dropped length or 0.
  std::size_t drop_oversized();
  std::string const& buffer() const { return buffer_; }

 private:
  std::string buffer_;
};

struct SseConnection {
  std::shared_ptr<std::atomic<bool>> active;
  std::uint64_t generation = 0;
  std::optional<runtime::JoinHandle<void>> task;
};

// Managed state of the application: every tab's connection. Requires: the runtime and the
// client outlive it. Thread-safety: any member from any task or thread.
class SseProxyState : public std::enable_shared_from_this<SseProxyState> {
 public:
  // How an event leaves: the application's emitter unless tests put their own.
  using Emitter = std::function<bool(std::string name, std::string payload)>;
  // Where a turn's end-of-turn record goes (on the blocking pool).
  using Submitter = std::function<void(boost::json::object const& terminal)>;

  // Silence is measured on `clock` with `timings.sse_read_timeout`.
  SseProxyState(runtime::Runtime& runtime, HttpClient& client, runtime::Clock& clock,
                Timings timings, Emitter emit, Submitter submit);

  // `start_sse_proxy`: leaves a running connection of the tab in place; otherwise replaces
  // the tab's entry by a new connection task.
  boost::asio::awaitable<void> start(std::string url, std::optional<std::string> tab_id);
  // `stop_sse_proxy` and `stop_all_sse_proxies`.
  boost::asio::awaitable<void> stop(std::optional<std::string> tab_id);
  boost::asio::awaitable<void> stop_all();

  // For tests: the tab's generation, or nothing when it has no entry.
  boost::asio::awaitable<std::optional<std::uint64_t>> generation_of(std::string tab_key);

  // Process-wide, first value 1.
  static std::uint64_t next_generation();

 private:
  boost::asio::awaitable<void> connect_sse(std::string url, std::string key,
                                           std::shared_ptr<std::atomic<bool>> active,
                                           std::uint64_t generation);
  // Reads the stream; the task's error text when it ends with one.
  boost::asio::awaitable<std::optional<std::string>> relay_stream(std::string const& url,
                                                                  std::string const& key,
                                                                  std::atomic<bool> const& active);

  runtime::Runtime& runtime_;
  HttpClient& client_;
  runtime::Clock& clock_;
  Timings const timings_;
  Emitter const emit_;
  Submitter const submit_;
  runtime::Mutex mutex_;
  std::map<std::string, SseConnection> connections_;  // guarded by mutex_
};

}  // namespace quillop::net
