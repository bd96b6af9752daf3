#pragma once
// The event-stream relay: the interface asks for a sidecar's event stream per tab, and the
// native side reads it, cuts it into events and re-emits each one as the interface event
// "sse:<tab key>:<type>" with the event's data text. A failed or broken stream is reported
// once as "sse:<tab key>:error"; the relay never reconnects by itself. An event longer than
// the cap is dropped whole and reported as "sse:<tab key>:error" with its length, and the
// stream goes on. A turn-ending event ("chat:message-complete", "-stopped", "-error") also
// hands the turn's end-of-turn record to the completion seam, on the blocking pool, without
// waiting for it. While a consumer of the events is congested (`Room`), the relay reads no
// further; the stream's transfer then pauses and the sidecar's sends back up.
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
// The same into `event`, whose buffers are reused; false when the block has no data line.
bool parse_sse_event_into(std::string_view block, SseEvent& event);

// Cuts a byte stream into blocks at the first "\n\n" or "\r\n\r\n", whichever starts first.
// A block longer than `kSseFragmentCap` is dropped whole: never handed on, neither its
// beginning nor (once the cap cut it) the rest up to its separator.
class SseCutter {
 public:
  // Gets the whole length of each dropped block once its end has been seen.
  using OnDropped = std::function<void(std::size_t length)>;

  SseCutter() { buffer_.reserve(4096); }
  // Appends `bytes`; answers the finished blocks, each decoded as UTF-8 with replacement.
  // `keep_going` is asked before each block; once false, the rest is dropped.
  std::vector<std::string> feed(std::string_view bytes, std::function<bool()> const& keep_going,
                                OnDropped const& on_dropped = {});
  // The same, handing each block to `on_block` as it is cut (the view lasts for the call).
  void feed_each(std::string_view bytes, std::function<bool()> const& keep_going,
                 std::function<void(std::string_view)> const& on_block,
                 OnDropped const& on_dropped = {});
  // When the unfinished block holds more than the cap: empties the buffer, skips the block's
  // rest up to its separator, and answers the length dropped so far; 0 otherwise.
  std::size_t drop_oversized();
  std::string const& buffer() const { return buffer_; }
  // True while the rest of a dropped block is being skipped.
  bool skipping() const { return skipping_; }

 private:
  // Skips the rest of a dropped block; false while its separator has not come yet.
  bool skip(OnDropped const& on_dropped);

  std::string buffer_;
  std::size_t scanned_ = 0;  // leading bytes of `buffer_` known to hold no separator
  bool skipping_ = false;
  std::size_t skipped_ = 0;  // bytes of the dropped block gone before `buffer_`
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
  // Completes once the consumers of the emitted events have room again (the application's
  // `Outflow`); the relay awaits it before it reads more of a stream.
  using Room = std::function<boost::asio::awaitable<void>()>;

  // Silence is measured on `clock` with `timings.sse_read_timeout`.
  SseProxyState(runtime::Runtime& runtime, HttpClient& client, runtime::Clock& clock,
                Timings timings, Emitter emit, Submitter submit, Room room = {});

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
  Room const room_;
  runtime::Mutex mutex_;
  std::map<std::string, SseConnection> connections_;  // guarded by mutex_
};

}  // namespace quillop::net
