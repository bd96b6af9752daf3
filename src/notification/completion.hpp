#pragma once
// The hand-off of a finished turn to the desktop notification. The relays (the event-stream
// relay, the background pollers) find a turn's end-of-turn record and pass it on here without
// looking inside it; what is shown, and whether anything is, is the notifier's affair. Until
// the desktop integration installs a submitter, a record is logged at debug level and nothing
// is shown.
//
// The seam is managed state of the application (one per root), so every part of one
// application hands its records to the same submitter and tests build their own.
#include "framework/app.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace quillop::notification {

// The end-of-turn record a sidecar reports ({sessionId, workspacePath, turnId, turnOwner,
// origin, status}); passed on unread.
using SessionCompletionTerminal = boost::json::object;

// The record in the data text of one event: the text read as JSON, its member "payload" when
// the root has one and else the root itself, and that value's member "completionTerminal"
// when it is an object. Nothing for text that is not JSON, a missing member or one that is not
// an object; never logs, never fails.
std::optional<SessionCompletionTerminal> completion_terminal_from_sse_data(std::string_view data);

// Shows (or declines to show) the notification of one finished turn. It may block; it must
// not throw.
using CompletionSubmitter = std::function<void(SessionCompletionTerminal const& terminal)>;

// Thread-safety: every member may be called from any thread at once.
class CompletionSeam {
 public:
  // An empty function restores the default (the debug log line).
  void set_submitter(CompletionSubmitter submitter);
  // Runs the submitter on the calling thread; an exception it throws is logged and dropped.
  void submit(SessionCompletionTerminal const& terminal) const;

 private:
  mutable std::mutex mutex_;
  CompletionSubmitter submitter_;  // guarded by mutex_
};

// Hands `terminal` to the application's managed `CompletionSeam`, or logs it at debug level
// when the application manages none. Blocking: call it from the blocking pool or a plain
// thread, never from a runtime worker.
void submit_session_completion(framework::AppHandle const& app,
                               SessionCompletionTerminal const& terminal);

}  // namespace quillop::notification
