#pragma once

// Every run of the managed command-line tool. The child gets the installed executable, an
// environment built from nothing (the allow-listed variables of this process, the managed
// home as `CODEX_HOME`, the runtime source, then the provider's proxy rules), the caller's
// arguments, and no standard input. A captured run has a deadline; at the deadline the
// tool's whole process group is killed and the answer does not wait for the pipes' end, so a
// grandchild holding a pipe cannot keep the time-out from coming.
//
// Tool output is credentials' territory: `redact_managed_codex_output` strips key-word
// values, URLs and long tokens and cuts the text to 1,000 characters before anything stores,
// shows or logs it.

#include "managed_codex/timings.hpp"
#include "process/timings.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::managed_codex {

// What a run needs besides its arguments. Requires: `clock` outlives every run.
struct RunContext {
  runtime::Clock* clock = nullptr;
  Timings timings{};
  process::Timings process_timings{};
};

// The tool's command lines.
std::vector<std::string> login_arguments();
std::vector<std::string> status_arguments();
std::vector<std::string> logout_arguments();

// The names passed on from this process's environment, in order (a name that is unset or not
// UTF-8 is left out).
std::vector<std::string_view> const& allow_listed_variables();

struct CodexCommand {
  std::filesystem::path program{};
  // argv, the program first.
  std::vector<std::string> argv{};
  // "KEY=value" entries over an empty environment; a bare "KEY" (the proxy rules may remove
  // one) removes nothing that is not there.
  std::vector<std::string> environment{};
};

// Builds the command; creates the managed home with "logs" and "sessions" (0700, an existing
// folder tightened to 0700, since credentials live there). Fails with "Managed Codex runtime
// 0.146.0 is not installed" (no proven install), the home's text, or "[managed-codex] Cannot
// create CODEX_HOME[/logs|/sessions]: <system text>".
std::expected<CodexCommand, std::string> managed_codex_command(std::vector<std::string> const& arguments);

struct CodexCapture {
  std::string stdout_text{};
  bool success = false;
  std::string stderr_text{};
};

// Runs the command for at most `timeout` (strictly more ends it) on the context's clock and
// captures both streams (each cut after 1 MiB), decoded lossily and trimmed. Blocks its
// thread: call it on a blocking worker. Errors: the build's texts, "[managed-codex] Failed to
// spawn codex: ", "[managed-codex] Failed to wait for codex: " (with the system text) and
// "[managed-codex] Codex command timed out".
std::expected<CodexCapture, std::string> run_codex_capture(std::vector<std::string> const& arguments,
                                                           std::chrono::milliseconds timeout,
                                                           RunContext const& context);

std::string redact_managed_codex_output(std::string_view text);

// The non-empty streams joined by "\n" (stdout first), redacted.
std::string combine_sanitized_output(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace quillop::managed_codex
