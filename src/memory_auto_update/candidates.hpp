#pragma once

// Which sessions of a workspace a memory auto-update batch asks to update their memory: the
// session list and each session's transcript decide, with the agent's threshold and
// interval. Also the batch's summary line and the record a sidecar answers an update with.
//
// Nothing is cached between batches and no lock is taken on the session files: what cannot
// be read at the moment of the scan counts as described below.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/agent_config.hpp"
#include "json/error.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::memory_auto_update {

// One session chosen for an update.
struct SessionCandidate {
  std::string session_id;
  friend bool operator==(SessionCandidate const&, SessionCandidate const&) = default;
};

// The counters of one batch. `collect_candidates` adds to checked and the four skips it
// decides; the batch sets the rest and the completion time.
struct MemoryUpdateBatchSummary {
  std::string completed_at;
  std::uint32_t checked = 0;
  std::uint32_t eligible = 0;
  std::uint32_t updated = 0;
  std::uint32_t skipped_recent_input = 0;
  std::uint32_t skipped_busy = 0;
  std::uint32_t skipped_inactive = 0;
  std::uint32_t skipped_no_threshold = 0;
  std::uint32_t skipped_min_interval = 0;
  std::uint32_t skipped_duplicate = 0;
  std::uint32_t failed = 0;
  friend bool operator==(MemoryUpdateBatchSummary const&,
                         MemoryUpdateBatchSummary const&) = default;
};

// A sidecar's answer to "/api/memory/update"; other members are ignored.
struct MemoryUpdateResponse {
  std::string status;  // "completed", "skipped", "error" or "timeout" (others kept as given)
  std::optional<std::string> reason;
  bool termination_unconfirmed = false;
  friend bool operator==(MemoryUpdateResponse const&, MemoryUpdateResponse const&) = default;
};

// Reads a response body; a body without "status", or not JSON, is the reader's error.
std::expected<MemoryUpdateResponse, json::Error> read_memory_update_response(std::string_view body);

// `<data folder>/sessions/<id>.jsonl`, or nothing for an id the session area refuses as a
// session id (1 to 99 ASCII letters, digits or "-"): such an id never names a file, so a
// row of the session list can neither read nor point at anything outside that folder.
std::optional<std::filesystem::path> session_jsonl_path(std::filesystem::path const& data_folder,
                                                        std::string_view session_id);

// The text of a message's content: a string itself; an array's element texts joined by
// "\n" (empty ones included); an object's "text", else its "content"; anything else empty.
std::string message_text(boost::json::value const& content);

// A memory update instruction (a leading reminder of kind "MEMORY_UPDATE", or the text
// starting with "<MEMORY_UPDATE>" or "/UPDATE_MEMORY" after white space).
bool is_memory_update_instruction(std::string_view text);

// An instruction, or a text whose leading reminder is one the system injects on its own
// ("HEARTBEAT", "CRON_TASK", "quillop-space-issue", "LOCAL_COMMAND_OUTPUT",
// "quillop-session-event").
bool is_automatic_user_text(std::string_view text);

// Whether a user line is something a person typed: not automatic, and either text remains
// once the leading reminders are gone or attachments came with it (a non-empty array, or
// any other non-null value). `attachments` null or nullptr: none.
bool is_human_user_message(boost::json::value const* attachments, std::string_view text);

// The sessions of `workspace_path` due an update, in session-list order, counting into
// `summary`. "Now" is `clock`'s system time. Never fails: no home folder, no or unreadable
// session list gives no candidates; a session list that does not read is logged at WARN.
// Blocks on file reads.
std::vector<SessionCandidate> collect_candidates(
    std::string_view workspace_path, agent_config::MemoryAutoUpdateConfig const& settings,
    MemoryUpdateBatchSummary& summary, runtime::Clock const& clock);

// The same on `runtime`'s blocking pool; `summary` is updated when the read is done.
boost::asio::awaitable<std::vector<SessionCandidate>> collect_candidates_on_pool(
    runtime::Runtime& runtime, std::string workspace_path,
    agent_config::MemoryAutoUpdateConfig settings, MemoryUpdateBatchSummary& summary,
    runtime::Clock const& clock);

// "Memory auto-update batch completed at {time}. checked=…, failed=…".
std::string format_batch_summary(MemoryUpdateBatchSummary const& summary);

}  // namespace quillop::memory_auto_update
