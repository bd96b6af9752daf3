#pragma once

// Timing and outcome records of steps of work, written as one machine-readable line of
// the unified log: "[perf] trace=turn phase=execute durationMs=12.346 status=ok detail.k=v".
// Every text value is cut to 160 characters and its blanks and line breaks become "_", so
// the pairs of a line are always separated by single blanks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::log::perf_trace {

enum class PerfTraceKind { sidecar_boot, turn, runtime, storage_io, background_job };

// "sidecar_boot", "turn", "runtime", "storage_io", "background_job".
std::string_view kind_name(PerfTraceKind kind);

// One record, filled by the caller field by field, then handed to `emit_perf_trace`.
struct PerfTrace {
  PerfTraceKind trace = PerfTraceKind::background_job;
  std::string phase{};
  std::optional<double> duration_ms{};
  std::optional<std::string> status{};
  std::optional<std::string> runtime{};
  std::optional<std::string> session_id{};
  std::optional<std::string> tab_id{};
  std::optional<std::string> owner_id{};
  std::optional<std::string> request_id{};
  std::optional<std::string> turn_id{};
  std::optional<std::uint64_t> size_bytes{};
  std::optional<std::uint64_t> count{};
  std::vector<std::pair<std::string, std::string>> details{};

  // Builder steps: append ("detail." key, value) and answer the record, for chaining.
  PerfTrace detail(std::string_view key, std::uint64_t value) &&;
  PerfTrace detail(std::string_view key, std::uint16_t value) &&;
  PerfTrace detail(std::string_view key, bool value) &&;
  PerfTrace detail(std::string_view key, std::string_view value) &&;
  PerfTrace detail(std::string_view key, char const* value) &&;
  PerfTrace detail(std::string_view key, std::string const& value) &&;
  PerfTrace detail(std::string_view key, std::string&& value) &&;
};

// The first 160 characters of `text` with each blank, tab, line feed, form feed and
// carriage return replaced by "_".
std::string clean_text(std::string_view text);

// The line without the log's own prefix: "[perf] trace=... phase=..." and the present fields.
std::string format_perf_trace(PerfTrace const& record);

// Logs the record at Info level through the unified log. Never fails.
void emit_perf_trace(PerfTrace record);

}  // namespace quillop::log::perf_trace
