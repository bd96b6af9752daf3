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

namespace quillop::net {
namespace {

using log::LogLevel;

std::atomic<std::uint64_t> g_sse_generation{1};

bool is_turn_ending(std::string_view type) {
  return type == "chat:message-error" || type == "chat:message-stopped" ||
         type == "chat:message-complete";
}

std::string tab_key_of(std::optional<std::string> const& tab_id) {
  return tab_id ? *tab_id : std::string(kDefaultTabKey);
}

std::string buffer_preview(std::string const& buffer) {
  std::string text = text::decode_utf8_lossy(std::string_view(buffer).substr(0, 200));
  if (buffer.size() > 200) text += fmt::format("...(truncated, total {} bytes)", buffer.size());
  return text::quote_debug(text);
}

}  // namespace

std::optional<SseEvent> parse_sse_event(std::string_view block) {
  SseEvent event{"message", {}};
  std::vector<std::string_view> data;
  while (true) {
    auto const end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      event.type = std::string(text::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      auto value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      data.push_back(value);
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  if (data.empty()) return std::nullopt;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) event.data += '\n';
    event.data += data[i];
  }
  return event;
}

std::vector<std::string> SseCutter::feed(std::string_view bytes,
                                         std::function<bool()> const& keep_going) {
  buffer_.append(bytes);
  std::vector<std::string> blocks;
  std::size_t consumed = 0;
  while (buffer_.size() - consumed >= 2) {
    std::string_view rest(buffer_.data() + consumed, buffer_.size() - consumed);
    auto const lf = rest.find("\n\n");
    auto const crlf = rest.find("\r\n\r\n");
    if (lf == std::string_view::npos && crlf == std::string_view::npos) break;
    std::size_t at = lf;
    std::size_t separator = 2;
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
      at = crlf;
      separator = 4;
    }
    std::string block = text::decode_utf8_lossy(rest.substr(0, at));
    consumed += at + separator;
    if (!keep_going()) {
      buffer_.clear();
      return blocks;
    }
    blocks.push_back(std::move(block));
  }
  buffer_.erase(0, consumed);
  return blocks;
}

std::size_t SseCutter::drop_oversized() {
  if (buffer_.size() <= kSseFragmentCap) return 0;
  auto const length = buffer_.size();
  buffer_.clear();
  return length;
}

SseProxyState::SseProxyState(runtime::Runtime& runtime, HttpClient& client, runtime::Clock& clock,
                             Timings timings, Emitter emit, Submitter submit)
    : runtime_(runtime),
      client_(client),
      clock_(clock),
      timings_(timings),
      emit_(std::move(emit)),
      submit_(std::move(submit)) {}

std::uint64_t SseProxyState::next_generation() {
  return g_sse_generation.fetch_add(1);
}

boost::asio::awaitable<void> SseProxyState::start(std::string url,
                                                  std::optional<std::string> tab_id) {
  auto const key = tab_key_of(tab_id);
  auto guard = co_await mutex_.lock();
  if (auto found = connections_.find(key); found != connections_.end()) {
    auto& entry = found->second;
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
    connections_.erase(found);
  }
  auto const generation = next_generation();
  auto active = std::make_shared<std::atomic<bool>>(true);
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
  found->second.active->store(false);
  if (found->second.task) found->second.task->abort();
  connections_.erase(found);
  log::unified_log(LogLevel::info, fmt::format("[sse-proxy] Stopped connection for tab {}", key));
}

boost::asio::awaitable<void> SseProxyState::stop_all() {
  auto guard = co_await mutex_.lock();
  auto taken = std::move(connections_);
  connections_.clear();
  for (auto& [key, entry] : taken) {
    entry.active->store(false);
    if (entry.task) entry.task->abort();
    log::unified_log(LogLevel::info, fmt::format("[sse-proxy] Stopped connection for tab {}", key));
  }
}

boost::asio::awaitable<std::optional<std::uint64_t>> SseProxyState::generation_of(
    std::string tab_key) {
  auto guard = co_await mutex_.lock();
  auto found = connections_.find(tab_key);
  if (found == connections_.end()) co_return std::nullopt;
  co_return found->second.generation;
}

boost::asio::awaitable<std::optional<std::string>> SseProxyState::relay_stream(
    std::string const& url, std::string const& key, std::atomic<bool> const& active) {
  Request request;
  request.url = url;
  request.method = "GET";
  request.headers = {"Accept: text/event-stream"};
  request.proxy = ProxyMode::direct;
  // No total time-out: a stream lasts as long as its sidecar keeps it alive; silence is
  // bounded below instead.
  request.deadline = std::chrono::hours(24 * 365);
  request.body_limit = std::numeric_limits<std::size_t>::max();
  auto const silence = runtime::clock_span(timings_.sse_read_timeout);
  auto executor = co_await boost::asio::this_coro::executor;
  auto stream = ResponseStream::start(client_, std::move(request), executor);
  auto silence_text = [&] {
    return fmt::format("no data from the peer for {} ms", silence.count());
  };

  auto head_wait = stream->wait_head();
  auto head_timer = clock_.sleep_for(silence);
  if (co_await runtime::detail::first_of(std::move(head_wait), std::move(head_timer)) == 1)
    co_return silence_text();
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
  while (active.load()) {
    auto readable = stream->wait_readable();
    auto timer = clock_.sleep_for(silence);
    if (co_await runtime::detail::first_of(std::move(readable), std::move(timer)) == 1) {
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
    if (!*piece) {
      log::unified_log(LogLevel::info,
                       fmt::format("[sse-proxy] Tab {} stream ended after {} chunks", key, chunks));
      break;
    }
    ++chunks;
    for (auto const& block : cutter.feed(**piece, keep_going)) {
      auto event = parse_sse_event(block);
      if (!event) continue;
      if (is_turn_ending(event->type)) {
        log::unified_log(
            LogLevel::info,
            fmt::format("[sse-proxy] Tab {} emitting critical event: {}", key, event->type));
        if (auto terminal = notification::completion_terminal_from_sse_data(event->data);
            terminal && submit_) {
          auto handoff = [submit = submit_, record = std::move(*terminal)] { submit(record); };
          auto job = runtime_.spawn_blocking(std::move(handoff));
          // Not awaited: the hand-off may show a window, and the stream goes on meanwhile.
          auto detached = [](decltype(job) pending) -> boost::asio::awaitable<void> {
            co_await std::move(pending);
          };
          runtime_.spawn(detached(std::move(job))).detach();
        }
      }
      auto name = fmt::format("sse:{}:{}", key, event->type);
      if (!emit_(name, event->data))
        log::unified_log(
            LogLevel::error,
            fmt::format("[sse-proxy] Tab {} failed to emit {}: invalid event name", key, name));
    }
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

boost::asio::awaitable<void> SseProxyState::connect_sse(std::string url, std::string key,
                                                        std::shared_ptr<std::atomic<bool>> active,
                                                        std::uint64_t generation) {
  // Keeps the state alive for the task's final step.
  auto self = shared_from_this();
  log::unified_log(LogLevel::info, fmt::format("[sse-proxy] Tab {} connecting to {}", key, url));
  auto relay = relay_stream(url, key, *active);
  std::optional<std::string> error = co_await std::move(relay);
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
  if (found == connections_.end()) co_return;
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
