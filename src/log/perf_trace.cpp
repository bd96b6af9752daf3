/*
 * Turns the record of one step of work into a single text line and hands it to the unified log.
 * Callers fill a record, chain `detail` calls on a temporary and pass the result to
 * `emit_perf_trace`. Free text goes through `clean_text` on its way into the line, so a value
 * cannot bring in a blank that would split its pair.
 */
#include "log/perf_trace.hpp"

#include "log/logger.hpp"
#include "text/utf8_prefix.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillop::log::perf_trace {

namespace {

constexpr std::size_t kMaxTextChars = 160;

// The record is moved through each step, not copied; answering by value keeps the result valid
// once the temporary it came from is gone.
PerfTrace with_detail(PerfTrace&& record, std::string_view key, std::string value) {
  record.details.emplace_back(std::string(key), std::move(value));
  return std::move(record);
}

}  // namespace

std::string_view kind_name(PerfTraceKind kind) {
  switch (kind) {
    case PerfTraceKind::sidecar_boot: return "sidecar_boot";
    case PerfTraceKind::turn: return "turn";
    case PerfTraceKind::runtime: return "runtime";
    case PerfTraceKind::storage_io: return "storage_io";
    case PerfTraceKind::background_job: return "background_job";
  }
  return "background_job";
}

PerfTrace PerfTrace::detail(std::string_view key, std::uint64_t value) && {
  return with_detail(std::move(*this), key, fmt::format("{}", value));
}

PerfTrace PerfTrace::detail(std::string_view key, std::uint16_t value) && {
  return with_detail(std::move(*this), key, fmt::format("{}", value));
}

PerfTrace PerfTrace::detail(std::string_view key, bool value) && {
  return with_detail(std::move(*this), key, value ? "true" : "false");
}

PerfTrace PerfTrace::detail(std::string_view key, std::string_view value) && {
  return with_detail(std::move(*this), key, std::string(value));
}

// Needed beside the string overloads: without it a literal would pick the `bool` overload, because
// pointer to bool is a standard conversion and beats one to a class, and "ok" would be logged as
// "true". `value` must not be null.
PerfTrace PerfTrace::detail(std::string_view key, char const* value) && {
  return with_detail(std::move(*this), key, std::string(value));
}

PerfTrace PerfTrace::detail(std::string_view key, std::string const& value) && {
  return with_detail(std::move(*this), key, value);
}

PerfTrace PerfTrace::detail(std::string_view key, std::string&& value) && {
  return with_detail(std::move(*this), key, std::move(value));
}

std::string clean_text(std::string_view text) {
  std::string cleaned(text::utf8_prefix(text, kMaxTextChars));
  // Each replaced character is a single ASCII byte, so multi-byte UTF-8 sequences stay whole and
  // the length does not change.
  std::replace_if(
      cleaned.begin(), cleaned.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; },
      '_');
  return cleaned;
}

// An absent optional leaves nothing in the line, while a present but empty one still prints its
// key. Details keep the order they were added in, duplicates included.
std::string format_perf_trace(PerfTrace const& record) {
  std::string line = "[perf] trace=";
  line += kind_name(record.trace);
  line += " phase=" + clean_text(record.phase);
  if (record.duration_ms) line += fmt::format(" durationMs={:.3f}", *record.duration_ms);
  auto text_field = [&](std::string_view key, std::optional<std::string> const& value) {
    if (!value) return;
    line += ' ';
    line += key;
    line += '=';
    line += clean_text(*value);
  };
  text_field("status", record.status);
  text_field("runtime", record.runtime);
  text_field("sessionId", record.session_id);
  text_field("tabId", record.tab_id);
  text_field("ownerId", record.owner_id);
  text_field("requestId", record.request_id);
  text_field("turnId", record.turn_id);
  if (record.size_bytes) line += fmt::format(" sizeBytes={}", *record.size_bytes);
  if (record.count) line += fmt::format(" count={}", *record.count);
  for (auto const& [key, value] : record.details) line += " detail." + clean_text(key) + "=" + clean_text(value);
  return line;
}

void emit_perf_trace(PerfTrace record) {
  log::unified_log(log::LogLevel::info, format_perf_trace(record));
}

}  // namespace quillop::log::perf_trace
