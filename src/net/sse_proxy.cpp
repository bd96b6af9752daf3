/*
 * Relays server-sent events from a sidecar to the interface, one task per tab key. `start` spawns
 * `connect_sse`, which awaits `relay_stream` and afterwards tidies up under `mutex_`. Inside the
 * relay, each piece of the body passes through `SseCutter`, each finished block through
 * `parse_sse_event_into`, and each event on to `emit_`. The `active` flag is shared between the
 * map entry and its task: clearing it stops the relay at the next block or piece. `connections_`
 * is touched only with `mutex_` held.
 */
#include "net/sse_proxy.hpp"

#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "net/response_stream.hpp"
#include "notification/completion.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "text/debug_escape.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include <malloc.h>

namespace quillop::net {
namespace {

using log::LogLevel;

// Shared by every `SseProxyState`. `fetch_add` answers the value before the increment, so no two
// connections get the same number.
std::atomic<std::uint64_t> g_sse_generation{1};

// Decides only whether a completion record is looked for; these events are emitted like the
// others.
bool is_turn_ending(std::string_view type) {
  return type == "chat:message-error" || type == "chat:message-stopped" ||
         type == "chat:message-complete";
}

// An absent id and an explicit "__default__" share one entry, while an empty string is a key of
// its own.
std::string tab_key_of(std::optional<std::string> const& tab_id) {
  return tab_id ? *tab_id : std::string(kDefaultTabKey);
}

// True when every byte is below 0x80, eight at a time: nearly every event is plain ASCII and
// needs no decoding.
bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    // The copy makes the read valid at any alignment. Byte order does not matter, since the mask
    // tests the top bit of each of the eight bytes.
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  // The last seven bytes at most: of 19 bytes, two words cover 16 and this loop takes 3.
  for (; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  return true;
}

std::string buffer_preview(std::string const& buffer) {
  // The cut at 200 bytes may split a character; lossy decoding replaces the torn part, so the
  // preview stays valid text.
  std::string text = text::decode_utf8_lossy(std::string_view(buffer).substr(0, 200));
  if (buffer.size() > 200) text += fmt::format("...(truncated, total {} bytes)", buffer.size());
  return text::quote_debug(text);
}

}  // namespace

bool parse_sse_event_into(std::string_view block, SseEvent& event) {
  // `event` still holds the previous event, so both fields are reset first; otherwise a block
  // without an "event:" line would inherit the last type.
  event.type.assign("message");
  event.data.clear();
  // Kept apart from `data.empty()`: a bare "data:" line is an event with empty data, and two of
  // them must join to "\n".
  bool has_data = false;
  while (true) {
    auto const end = block.find('\n');
    std::string_view line = block.substr(0, end);
    // Only a '\r' that stands before a '\n' belongs to the line end; the block's last line has no
    // '\n' left, so a '\r' there stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      auto type = line.substr(6);
      // Spaces before the type are the usual form; printable ASCII at both ends after them is
      // never white space, and the Unicode trim is skipped.
      while (type.starts_with(' ')) type.remove_prefix(1);
      // Bytes from 0x80 up fail this test whether `char` is signed or not, so a type with such a
      // byte at either end takes the Unicode trim.
      auto const plain = [](char c) { return c > 0x20 && c < 0x7f; };
      if (type.empty() || !plain(type.front()) || !plain(type.back())) type = text::trim(type);
      event.type.assign(type);
    } else if (line.starts_with("data:")) {
      auto value = line.substr(5);
      // One space only: "data:  x" gives " x". Lines with other prefixes, such as comments and
      // "id:", match neither branch and are ignored.
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (has_data) event.data += '\n';
      event.data += value;
      has_data = true;
    }
    // Must come before `remove_prefix`: `npos + 1` wraps to 0, and the loop would read the same
    // line forever.
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return has_data;
}

std::optional<SseEvent> parse_sse_event(std::string_view block) {
  SseEvent event;
  if (!parse_sse_event_into(block, event)) return std::nullopt;
  return event;
}

std::vector<std::string> SseCutter::feed(std::string_view bytes,
                                         std::function<bool()> const& keep_going,
                                         OnDropped const& on_dropped) {
  std::vector<std::string> blocks;
  // Each block is copied, because its view ends with the callback while the answer outlives the
  // cutter's buffer.
  feed_each(
      bytes, keep_going, [&](std::string_view block) { blocks.emplace_back(block); }, on_dropped);
  return blocks;
}

// Called by `feed_each` right after new bytes were appended, and only while `skipping_` is set. On
// true, `buffer_` begins with the next block and normal cutting can go on.
bool SseCutter::skip(OnDropped const& on_dropped) {
  auto const lf = buffer_.find("\n\n");
  auto const crlf = buffer_.find("\r\n\r\n");
  if (lf == std::string::npos && crlf == std::string::npos) {
    // A separator may begin in the last three bytes; the rest is gone.
    auto const gone = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
    skipped_ += gone;
    buffer_.erase(0, gone);
    scanned_ = buffer_.size();
    return false;
  }
  bool const is_lf = crlf == std::string::npos || (lf != std::string::npos && lf < crlf);
  auto const at = is_lf ? lf : crlf;
  // The full length counts what was discarded earlier: after a drop at 9,000,000 bytes, `skipped_`
  // is 8,999,997 and 3 bytes remain. If 10 more come before the separator, `at` is 13 and the
  // length 9,000,010.
  auto const length = skipped_ + at;
  buffer_.erase(0, at + (is_lf ? 2 : 4));
  // What follows the separator is a new block that the narrowed search has not covered yet, so
  // scanning restarts at the front.
  scanned_ = 0;
  skipping_ = false;
  skipped_ = 0;
  if (on_dropped) on_dropped(length);
  return true;
}

void SseCutter::feed_each(std::string_view bytes, std::function<bool()> const& keep_going,
                          std::function<void(std::string_view)> const& on_block,
                          OnDropped const& on_dropped) {
  constexpr auto npos = std::string::npos;
  buffer_.append(bytes);
  if (skipping_ && !skip(on_dropped)) return;
  // The unfinished rest was searched before: a separator can only end in the new bytes, so
  // the search starts three bytes back. Each kind's next place is searched again only once a
  // cut has passed it, and a kind found nowhere is not searched again: a piece of many events
  // and an event of many pieces are both cut in time linear in their length.
  std::size_t const from = scanned_ >= 3 ? scanned_ - 3 : 0;
  // Example: `scanned_` is 10 and the buffer ended in "\r\n\r". When the next piece starts with
  // "\n", the search from 7 finds the separator at 7.
  std::size_t lf = buffer_.find("\n\n", from);
  std::size_t crlf = buffer_.find("\r\n\r\n", from);
  // End of the last cut. Blocks are not erased one by one: `lf` and `crlf` are positions in the
  // unshifted buffer, and a single erase after the loop removes them all.
  std::size_t consumed = 0;
  std::string decoded;
  // Example: in "a\n\nb\r\n\r\nc\n\n", `lf` is 1 and `crlf` 4. Cutting "a" moves `consumed` to 3
  // and `lf` to 9, while `crlf` stays. Cutting "b" moves `consumed` to 8 and `crlf` to `npos`; "c"
  // is cut last.
  while (lf != npos || crlf != npos) {
    std::size_t at = lf;
    std::size_t separator = 2;
    if (crlf != npos && (lf == npos || crlf < lf)) {
      at = crlf;
      separator = 4;
    }
    // A view into `buffer_`, so a callback must not feed or otherwise change this cutter.
    auto const block = std::string_view(buffer_).substr(consumed, at - consumed);
    consumed = at + separator;
    if (!keep_going()) {
      buffer_.clear();
      scanned_ = 0;
      return;
    }
    // A block can arrive complete and still be too long, before `drop_oversized` had a chance to
    // act. The length is in raw bytes, ahead of any decoding.
    if (block.size() > kSseFragmentCap) {
      if (on_dropped) on_dropped(block.size());
    } else if (is_ascii(block)) {
      on_block(block);
    } else {
      // Decoding waits for the whole block, so a character split between two pieces is joined
      // again. Separators are ASCII and cannot fall inside a multi-byte character.
      decoded = text::decode_utf8_lossy(block);
      on_block(decoded);
    }
    if (lf != npos && lf < consumed) lf = buffer_.find("\n\n", consumed);
    if (crlf != npos && crlf < consumed) crlf = buffer_.find("\r\n\r\n", consumed);
  }
  buffer_.erase(0, consumed);
  // The loop ended with no separator left, so the entire rest counts as searched.
  scanned_ = buffer_.size();
}

std::size_t SseCutter::drop_oversized() {
  // Meant to run after `feed_each`, when the buffer holds just one unfinished block. A block of
  // exactly the cap is kept, and one already being skipped is not reported again.
  if (skipping_ || buffer_.size() <= kSseFragmentCap) return 0;
  auto const length = buffer_.size();
  // The block's last three bytes stay: its separator may begin among them. The large buffer
  // itself is given back.
  std::string rest;
  rest.reserve(4096);
  rest.assign(buffer_, length - 3, 3);
  // The swap hands the large allocation to `rest`, which frees it on return; erasing in place
  // would keep the capacity.
  buffer_.swap(rest);
  scanned_ = buffer_.size();
  skipped_ = length - 3;
  skipping_ = true;
  return length;
}

// `emit` must be callable, since the relay calls it unchecked. An empty `submit` or `room` merely
// turns that step off.
SseProxyState::SseProxyState(runtime::Runtime& runtime, HttpClient& client, runtime::Clock& clock,
                             Timings timings, Emitter emit, Submitter submit, Room room)
    : runtime_(runtime),
      client_(client),
      clock_(clock),
      timings_(timings),
      emit_(std::move(emit)),
      submit_(std::move(submit)),
      room_(std::move(room)) {}

std::uint64_t SseProxyState::next_generation() {
  return g_sse_generation.fetch_add(1);
}

boost::asio::awaitable<void> SseProxyState::start(std::string url,
                                                  std::optional<std::string> tab_id) {
  auto const key = tab_key_of(tab_id);
  auto guard = co_await mutex_.lock();
  if (auto found = connections_.find(key); found != connections_.end()) {
    auto& entry = found->second;
    // Both must hold: a task can finish while its flag is still set, and such an entry is
    // replaced.
    if (entry.active->load() && entry.task && !entry.task->is_finished()) {
      log::unified_log(LogLevel::debug,
                       fmt::format("[sse-proxy] Tab {} already has an active connection", key));
      co_return;
    }
    log::unified_log(LogLevel::debug,
                     fmt::format("[sse-proxy] Tab {} prior task ended (gen={}); replacing", key,
                                 entry.generation));
    entry.active->store(false);
    if (entry.task) entry.task->abort();
    // Last, because `entry` refers into the map and dangles from here on.
    connections_.erase(found);
  }
  auto const generation = next_generation();
  auto active = std::make_shared<std::atomic<bool>>(true);
  // The task may run at once on another thread. Its final step needs `mutex_`, held here until the
  // end, so it cannot look for its entry before the next line has stored it.
  auto task = runtime_.spawn(connect_sse(std::move(url), key, active, generation));
  connections_[key] = SseConnection{active, generation, std::move(task)};
  log::unified_log(LogLevel::info, fmt::format("[sse-proxy] Started connection for tab {} (gen={})",
                                               key, generation));
}

boost::asio::awaitable<void> SseProxyState::stop(std::optional<std::string> tab_id) {
  auto const key = tab_key_of(tab_id);
  auto guard = co_await mutex_.lock();
  auto found = connections_.find(key);
  if (found == connections_.end()) co_return;
  // The flag stops the relay between blocks, and the abort covers a task that is waiting. The task
  // is not awaited, so it may still be winding down when this returns.
  found->second.active->store(false);
  if (found->second.task) found->second.task->abort();
  connections_.erase(found);
  log::unified_log(LogLevel::info, fmt::format("[sse-proxy] Stopped connection for tab {}", key));
}

boost::asio::awaitable<void> SseProxyState::stop_all() {
  auto guard = co_await mutex_.lock();
  auto taken = std::move(connections_);
  // A moved-from map is valid but unspecified, so it is emptied explicitly.
  connections_.clear();
  for (auto& [key, entry] : taken) {
    entry.active->store(false);
    if (entry.task) entry.task->abort();
    log::unified_log(LogLevel::info, fmt::format("[sse-proxy] Stopped connection for tab {}", key));
  }
}

// Takes the final map key, not an optional id. It is passed by value because the coroutine may
// suspend on the lock after the caller's string is gone.
boost::asio::awaitable<std::optional<std::uint64_t>> SseProxyState::generation_of(
    std::string tab_key) {
  auto guard = co_await mutex_.lock();
  auto found = connections_.find(tab_key);
  if (found == connections_.end()) co_return std::nullopt;
  co_return found->second.generation;
}

// The arguments are references held across suspensions, so the caller must keep them alive until
// the result is there; `connect_sse` owns all three in its frame. Nothing is answered both when
// the stream ends and when `active` is cleared.
boost::asio::awaitable<std::optional<std::string>> SseProxyState::relay_stream(
    std::string const& url, std::string const& key, std::atomic<bool> const& active) {
  Request request;
  request.url = url;
  request.method = "GET";
  request.headers = {"Accept: text/event-stream"};
  request.proxy = ProxyMode::direct;
  // No total time-out: a stream lasts as long as its sidecar keeps it alive; silence is
  // bounded below instead.
  request.deadline = Request::no_deadline;
  // The limit would count the bytes of the whole stream, which has no natural size.
  request.body_limit = std::numeric_limits<std::size_t>::max();
  auto const silence = runtime::clock_span(timings_.sse_read_timeout);
  auto executor = co_await boost::asio::this_coro::executor;
  auto stream = ResponseStream::start(client_, std::move(request), executor);
  auto silence_text = [&] {
    return fmt::format("no data from the peer for {} ms", silence.count());
  };

  auto head_wait = stream->wait_head();
  auto head_timer = clock_.sleep_for(silence);
  // 1 means that the second wait, the timer, finished first.
  if (co_await runtime::detail::first_of(std::move(head_wait), std::move(head_timer)) == 1)
    co_return silence_text();
  // Comes before the status is read, which has a meaning only once a head has arrived.
  if (auto failure = stream->head_failure()) co_return failure->message;
  if (stream->status() < 200 || stream->status() > 299) {
    auto text =
        fmt::format("[sse-proxy] Tab {} connection failed: {}", key, status_text(stream->status()));
    log::unified_log(LogLevel::error, text);
    co_return text;
  }
  log::unified_log(
      LogLevel::info,
      fmt::format(
          "[sse-proxy] Tab {} connected, status: {}, read_timeout: {}s (heartbeat interval: {}s)",
          key, status_text(stream->status()),
          std::chrono::duration_cast<std::chrono::seconds>(timings_.sse_read_timeout).count(),
          std::chrono::duration_cast<std::chrono::seconds>(timings_.sse_heartbeat).count()));

  SseCutter cutter;
  std::uint64_t chunks = 0;
  auto const keep_going = [&active] { return active.load(); };
  SseEvent event;  // its buffers serve every event of the stream
  auto const on_block = [&](std::string_view block) {
    if (!parse_sse_event_into(block, event)) return;
    if (is_turn_ending(event.type)) {
      log::unified_log(LogLevel::info, fmt::format("[sse-proxy] Tab {} emitting critical event: {}",
                                                   key, event.type));
      // Reads `event.data` and so must stay ahead of the emit below, which moves it away.
      if (auto terminal = notification::completion_terminal_from_sse_data(event.data);
          terminal && submit_) {
        // The job owns copies of the callback and the record, since it may outlast this stream and
        // the state.
        auto handoff = [submit = submit_, record = std::move(*terminal)] { submit(record); };
        auto job = runtime_.spawn_blocking(std::move(handoff));
        // Not awaited: the hand-off may show a window, and the stream goes on meanwhile.
        auto detached = [](decltype(job) pending) -> boost::asio::awaitable<void> {
          co_await std::move(pending);
        };
        runtime_.spawn(detached(std::move(job))).detach();
      }
    }
    std::string name;
    // 5 is "sse:" plus the second colon: key "t1" and type "message" make "sse:t1:message", 5 + 2
    // + 7 = 14 characters.
    name.reserve(5 + key.size() + event.type.size());
    name.append("sse:").append(key).append(":").append(event.type);
    // The moved-from `data` is cleared by the next parse. A refused event is logged and the stream
    // goes on.
    if (!emit_(std::move(name), std::move(event.data)))
      log::unified_log(
          LogLevel::error,
          fmt::format("[sse-proxy] Tab {} failed to emit sse:{}:{}: invalid event name", key, key,
                      event.type));
  };
  // The whole event is gone, not only its beginning: nothing of it reaches the interface.
  auto const on_dropped = [&](std::size_t length) {
    auto text = fmt::format("[sse-proxy] Tab {} dropped an oversized event of {} bytes ({}B cap)",
                            key, length, kSseFragmentCap);
    log::unified_log(LogLevel::warn, text);
    emit_(fmt::format("sse:{}:error", key), std::move(text));
  };
  while (active.load()) {
    // A congested consumer holds the stream back: the unread piece stays with the transfer,
    // which pauses, instead of growing a queue here or in the bridge.
    if (room_) {
      auto room = room_();
      co_await std::move(room);
      // A stop may have come during the wait for room.
      if (!active.load()) break;
    }
    // A piece that is already waiting is taken without arming the silence timer.
    bool silent = false;
    if (!stream->readable()) {
      auto readable = stream->wait_readable();
      // A new timer for each wait bounds the gap between pieces, not the stream: with a limit of
      // 60 s, a piece every 15 s keeps it open. Bytes that complete no event count too, and
      // waiting for room does not.
      auto timer = clock_.sleep_for(silence);
      silent = co_await runtime::detail::first_of(std::move(readable), std::move(timer)) == 1;
    }
    if (silent) {
      auto error = silence_text();
      log::unified_log(
          LogLevel::error,
          fmt::format(
              "[sse-proxy] Tab {} stream error after {} chunks\n  Error: {}\n  Error detail: {}\n  "
              "Buffer preview: {}",
              key, chunks, error, text::quote_debug(error), buffer_preview(cutter.buffer())));
      co_return fmt::format("[sse-proxy] Tab {} stream error after {} chunks: {}", key, chunks,
                            error);
    }
    auto piece = co_await stream->next();
    if (!piece) {
      auto const& error = piece.error().message;
      log::unified_log(
          LogLevel::error,
          fmt::format(
              "[sse-proxy] Tab {} stream error after {} chunks\n  Error: {}\n  Error detail: {}\n  "
              "Buffer preview: {}",
              key, chunks, error, text::quote_debug(error), buffer_preview(cutter.buffer())));
      co_return fmt::format("[sse-proxy] Tab {} stream error after {} chunks: {}", key, chunks,
                            error);
    }
    // The outer value is a success and the inner one empty: the body is over. An unfinished block
    // still in the cutter is discarded.
    if (!*piece) {
      log::unified_log(LogLevel::info,
                       fmt::format("[sse-proxy] Tab {} stream ended after {} chunks", key, chunks));
      break;
    }
    ++chunks;
    cutter.feed_each(**piece, keep_going, on_block, on_dropped);
    // Checked after each piece, so between pieces the buffer never holds more than the cap.
    if (auto dropped = cutter.drop_oversized())
      log::unified_log(
          LogLevel::warn,
          fmt::format("[sse-proxy] Tab {} dropped oversized SSE event fragment ({}B > {}B cap)",
                      key, dropped, kSseFragmentCap));
  }
  log::unified_log(
      LogLevel::info,
      fmt::format("[sse-proxy] Tab {} connection closed, processed {} chunks", key, chunks));
  co_return std::nullopt;
}

// The strings and the flag come by value because `relay_stream` keeps references to them while it
// runs.
boost::asio::awaitable<void> SseProxyState::connect_sse(std::string url, std::string key,
                                                        std::shared_ptr<std::atomic<bool>> active,
                                                        std::uint64_t generation) {
  // Keeps the state alive for the task's final step.
  auto self = shared_from_this();
  log::unified_log(LogLevel::info, fmt::format("[sse-proxy] Tab {} connecting to {}", key, url));
  auto relay = relay_stream(url, key, *active);
  std::optional<std::string> error = co_await std::move(relay);
  // The stream's buffers may have been large; give the pages back.
  ::malloc_trim(0);
  // The error event and the removal of the own entry under one hold: an interface that
  // restarts on the error finds the tab free.
  auto guard = co_await mutex_.lock();
  if (error) {
    log::unified_log(LogLevel::error,
                     fmt::format("[sse-proxy] Tab {} connection error: {}", key, *error));
    emit_(fmt::format("sse:{}:error", key), *error);
  } else {
    log::unified_log(LogLevel::debug,
                     fmt::format("[sse-proxy] Tab {} connection closed normally", key));
  }
  auto found = connections_.find(key);
  // A stop has already removed the entry.
  if (found == connections_.end()) co_return;
  // Example: generation 4 was replaced by 5. Erasing here would leave task 5 running without an
  // entry, where `stop` could not reach it.
  if (found->second.generation == generation) {
    found->second.active->store(false);
    // The handle is this very task's: it is released, not aborted.
    if (found->second.task) found->second.task->detach();
    connections_.erase(found);
    log::unified_log(LogLevel::debug,
                     fmt::format("[sse-proxy] Tab {} cleaned own entry (gen={})", key, generation));
  } else {
    log::unified_log(
        LogLevel::debug,
        fmt::format("[sse-proxy] Tab {} task exit (gen={}) superseded by gen={}; not clearing", key,
                    generation, found->second.generation));
  }
}

}  // namespace quillop::net
