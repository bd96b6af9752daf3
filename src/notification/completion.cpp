/*
 * Extracts the end-of-turn record from an event's text and delivers such records to whichever
 * submitter is installed. Extraction and delivery are separate steps, joined by the caller.
 * Delivery looks up the application's seam, takes a copy of its submitter and runs it on the
 * calling thread; without a seam or a submitter the record ends up in the debug log.
 */
#include "notification/completion.hpp"

#include "log/logger.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <string>

namespace quillop::notification {
namespace {

using log::LogLevel;

void log_unshown(SessionCompletionTerminal const& terminal) {
  log::unified_log(LogLevel::debug,
                   fmt::format("[Notification] session completion (no notifier): {}",
                               boost::json::serialize(terminal)));
}

}  // namespace

std::optional<SessionCompletionTerminal> completion_terminal_from_sse_data(std::string_view data) {
  boost::system::error_code error;
  boost::json::value root = boost::json::parse(data, error);
  if (error || !root.is_object()) return std::nullopt;
  boost::json::object const* holder = &root.get_object();
  if (auto const* payload = holder->if_contains("payload")) {
    // A "payload" that is present but not an object ends the search without falling back to the
    // root: {"payload":null,"completionTerminal":{}} gives nothing.
    if (!payload->is_object()) return std::nullopt;
    holder = &payload->get_object();
  }
  auto const* terminal = holder->if_contains("completionTerminal");
  if (terminal == nullptr || !terminal->is_object()) return std::nullopt;
  // Returns a copy, because `terminal` points into `root`, which ends with this function.
  return terminal->get_object();
}

void CompletionSeam::set_submitter(CompletionSubmitter submitter) {
  std::lock_guard lock(mutex_);
  submitter_ = std::move(submitter);
}

void CompletionSeam::submit(SessionCompletionTerminal const& terminal) const {
  CompletionSubmitter submitter;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called after its release, so a slow submitter blocks no other
    // thread and may itself call `set_submitter`. A submitter that has just been replaced can
    // therefore still be running.
    submitter = submitter_;
  }
  if (!submitter) return log_unshown(terminal);
  try {
    submitter(terminal);
  } catch (std::exception const& failure) {
    log::unified_log(LogLevel::error,
                     fmt::format("[Notification] session completion failed: {}", failure.what()));
  }
}

void submit_session_completion(framework::AppHandle const& app,
                               SessionCompletionTerminal const& terminal) {
  if (auto seam = app.try_state<CompletionSeam>()) return seam->submit(terminal);
  log_unshown(terminal);
}

}  // namespace quillop::notification
