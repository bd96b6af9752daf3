/*
 * Reads a sidecar's output pipes and turns the bytes into log lines, one runtime task per pipe.
 * Each task feeds its chunks to a line splitter, which picks the level and decides which lines are
 * kept, and flushes the unfinished line when the stream ends. A shared count of running tasks lets
 * a stop wait for the pipes to drain before it aborts the rest. Once stopped, new pipes are
 * refused and closed.
 */
#include "sidecar/output_relays.hpp"

#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "text/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

namespace quillop::sidecar {

using log::LogLevel;

namespace {

bool begins_with_info_tag(std::string_view line) {
  auto first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return false;
  auto rest = line.substr(first);
  return rest.starts_with("[startup]") || rest.starts_with("[log-retention]");
}

void log_all(std::vector<RelayedLine>& lines) {
  for (auto& line : lines) log::unified_log(line.level, std::move(line.message));
}

void warn_not_started(std::string_view label, std::string_view reason) {
  log::unified_log(LogLevel::warn,
                   fmt::format("[sidecar] Failed to start output relay for {}: {}", label, reason));
}

}  // namespace

// The head is built once and put before each line: prefix "[x:" and label "t1" give "[x:t1] ".
RelayLines::RelayLines(RelayKind kind, std::string_view prefix, std::string_view label)
    : kind_(kind), head_(fmt::format("{}{}] ", prefix, label)) {}

// Lines may be split across reads, so the unfinished tail is kept for the next call. "ab\ncd"
// yields "ab" and keeps "cd"; a following "e\n" yields "cde". The views passed on point into
// `pending_`, which is therefore trimmed only after the loop.
std::vector<RelayedLine> RelayLines::feed(std::string_view bytes) {
  std::vector<RelayedLine> out;
  pending_.append(bytes);
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
    take_line(std::string_view(pending_).substr(start, end - start), out);
  pending_.erase(0, start);
  return out;
}

std::vector<RelayedLine> RelayLines::finish() {
  std::vector<RelayedLine> out;
  if (!pending_.empty()) take_line(pending_, out);
  pending_.clear();
  return out;
}

// Drops a trailing carriage return and skips a line that is not valid UTF-8. Standard output is
// relayed up to and including the marker line, then discarded; the other kind is relayed
// throughout, as errors unless a known tag opens the line.
void RelayLines::take_line(std::string_view line, std::vector<RelayedLine>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!text::is_valid_utf8(line)) return;
  if (kind_ == RelayKind::standard_output) {
    if (marker_seen_) return;
    if (line.find(kLoggerInitialisedMarker) != std::string_view::npos) marker_seen_ = true;
    out.push_back({LogLevel::info, head_ + std::string(line)});
    return;
  }
  out.push_back(
      {begins_with_info_tag(line) ? LogLevel::info : LogLevel::error, head_ + std::string(line)});
}

boost::asio::awaitable<void> relay_output(RelayKind kind, std::string prefix, std::string label,
                                          fs::UniqueFd pipe) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stream(executor);
  boost::system::error_code assigned;
  stream.assign(pipe.get(), assigned);
  if (assigned) {
    // The pipe is closed with `pipe`: the sidecar gets EPIPE instead of blocking on it.
    warn_not_started(label, assigned.message());
    co_return;
  }
  // Ownership passes only after a successful assign. Releasing earlier would leak the descriptor
  // on failure, and not releasing would close it twice.
  pipe.release();  // the stream owns and closes it now

  RelayLines lines(kind, prefix, label);
  std::array<char, 8192> buffer;
  auto const token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer), token);
    // An aborted relay returns without flushing, so an unfinished last line is not logged.
    if (error == asio::error::operation_aborted) co_return;
    auto completed = lines.feed(std::string_view(buffer.data(), count));
    log_all(completed);
    // The end of the stream, or a read error, which ends it the same way.
    if (error) break;
  }
  auto last = lines.finish();
  log_all(last);
}

// Counts a task from before it is spawned until its frame is destroyed, so one that has not run
// yet is counted too. Holding the shared state by pointer lets a task outlive the `OutputRelays`
// object.
OutputRelays::EndGuard::EndGuard(std::shared_ptr<Ends> ends) : ends_(std::move(ends)) {
  std::lock_guard lock(ends_->mutex);
  ++ends_->running;
}

OutputRelays::EndGuard::~EndGuard() {
  if (!ends_) return;  // moved from
  {
    std::lock_guard lock(ends_->mutex);
    --ends_->running;
  }
  ends_->changed.notify_all();
}

OutputRelays::OutputRelays(runtime::Runtime& runtime)
    : runtime_(runtime), ends_(std::make_shared<Ends>()) {}

// Aborts without waiting; `stop` is the way to let the pipes drain first.
OutputRelays::~OutputRelays() {
  std::lock_guard lock(mutex_);
  for (auto& relay : relays_) relay.abort();
}

boost::asio::awaitable<void> OutputRelays::run_relay(RelayKind kind, std::string prefix,
                                                     std::string label, fs::UniqueFd pipe,
                                                     EndGuard end) {
  (void)end;  // held for the task's whole life
  // Exceptions end here, so a failed relay is logged and does not reach the task's join handle.
  try {
    co_await relay_output(kind, std::move(prefix), label, std::move(pipe));
  } catch (boost::system::system_error const& error) {
    // An abort: the relay ends, as it was asked to.
    if (error.code() != boost::asio::error::operation_aborted)
      log::unified_log(LogLevel::warn,
                       fmt::format("[sidecar] Output relay for {} failed: {}", label, error.what()));
  } catch (std::exception const& error) {
    log::unified_log(LogLevel::warn,
                     fmt::format("[sidecar] Output relay for {} failed: {}", label, error.what()));
  }
}

void OutputRelays::start(RelayKind kind, std::string prefix, std::string label,
                         fs::UniqueFd pipe) {
  if (!pipe) return;
  std::lock_guard lock(mutex_);
  if (stopped_) {
    warn_not_started(label, "the relays are stopped");
    return;  // `pipe` closes here
  }
  // Finished handles are removed at each start, which keeps the list from growing with every
  // sidecar launched.
  std::erase_if(relays_, [](runtime::JoinHandle<void> const& relay) { return relay.is_finished(); });
  EndGuard end(ends_);
  relays_.push_back(runtime_.spawn(
      run_relay(kind, std::move(prefix), std::move(label), std::move(pipe), std::move(end))));
}

// Waits up to `grace` for the relays to end by themselves, then aborts the remainder. The answer
// is the number still running when the wait ended, not after the aborts.
std::size_t OutputRelays::stop(std::chrono::nanoseconds grace) {
  std::vector<runtime::JoinHandle<void>> relays;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Taking the handles out lets the wait run without `mutex_`, so a concurrent `start` is
    // refused at once instead of blocking for the whole grace period.
    relays.swap(relays_);
  }
  std::size_t still_running = 0;
  {
    std::unique_lock lock(ends_->mutex);
    // The predicate is checked before sleeping and after each wake-up, so relays that have already
    // ended cause no wait, and one ending among several does not finish it early.
    ends_->changed.wait_for(lock, grace, [&] { return ends_->running == 0; });
    still_running = ends_->running;
  }
  if (still_running == 0) return 0;
  for (auto& relay : relays) relay.abort();  // a finished one ignores it
  return still_running;
}

std::size_t OutputRelays::running_count() const {
  std::lock_guard lock(ends_->mutex);
  return ends_->running;
}

}  // namespace quillop::sidecar
