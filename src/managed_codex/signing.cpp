/*
 * Checks a platform's signing record and, on darwin, the unpacked executable itself, turning each
 * failure into a text for the caller. verify_platform_signature first applies the record rules of
 * validate_platform_signing, then answers by platform: linux-x64 gets a verification at once,
 * win32-x64 an error, and darwin two runs of the code-signing tool. The first run must succeed
 * before the second is started, and the second's output is searched line by line for the team and
 * authority. No state is kept between calls; the clock and tool path come from the
 * PlatformSignatureCheck.
 */
#include "managed_codex/signing.hpp"

#include "base/try.hpp"
#include "process/run_and_capture.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

namespace quillop::managed_codex {
namespace {

constexpr std::size_t kShownChars = 1'000;
// 1,048,576 bytes, handed to run_and_capture twice; far above what is shown, because the detail
// lines are parsed from the captured text and not from the truncated one.
constexpr std::size_t kCapturedBytes = 1u << 20;
// The tool is waited for without a limit of its own; this only keeps a wedged tool from
// holding the install lock forever.
constexpr std::chrono::hours kToolWaitBound{1};

// The first line beginning with `prefix` whose rest, trimmed, is not blank.
std::optional<std::string> first_value(std::string_view details, std::string_view prefix) {
  // A matching line with a blank value does not end the search: "Authority=" followed by
  // "Authority=Foo" yields "Foo".
  while (!details.empty()) {
    auto const newline = details.find('\n');
    auto line = details.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) {
      auto const value = text::trim(line.substr(prefix.size()));
      if (!value.empty()) return std::string(value);
    }
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (newline == std::string_view::npos) break;
    details.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

// An absent status means the wait bound passed, so it must be tested before the kind is read.
std::string exit_status_text(std::optional<process::ExitStatus> const& status) {
  if (!status) return "timed out";
  if (status->kind == process::ExitStatus::Kind::signaled) return fmt::format("signal: {}", status->value);
  return fmt::format("exit status: {}", status->value);
}

// Fails only when run_and_capture itself does. A timeout or a non-zero exit still comes back as a
// run, so callers must test its status before using the output.
std::expected<process::CapturedRun, std::string> run_tool(PlatformSignatureCheck const& check,
                                                          std::vector<std::string> argv, std::string_view what) {
  auto run = process::run_and_capture(argv, kToolWaitBound, kCapturedBytes, process::kDefaultCapturePoll,
                                      check.process_timings, *check.clock, {}, {}, kCapturedBytes);
  if (!run) return std::unexpected(fmt::format("[managed-codex] Failed to spawn {}: {}", what, run.error().message()));
  return std::move(*run);
}

}  // namespace

std::optional<std::string> non_empty_trimmed(std::optional<std::string> const& value) {
  if (!value) return std::nullopt;
  auto const trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> first_authority(std::string_view details) { return first_value(details, "Authority="); }

std::string truncate_command_output(std::string_view bytes) {
  auto const decoded = text::decode_utf8_lossy(bytes);
  std::string trimmed(text::trim(decoded));
  // The limit counts characters, not bytes, so 1,000 three-byte characters (3,000 bytes) are
  // returned whole.
  if (text::count_chars(trimmed) <= kShownChars) return trimmed;
  std::size_t end = 0;
  // Adds up the byte lengths of the first 1,000 characters, so the cut never lands inside a
  // multi-byte one. The text has more than 1,000 characters here, so there is always one left to
  // decode.
  for (std::size_t shown = 0; shown < kShownChars; ++shown)
    end += text::decode_first_char(std::string_view(trimmed).substr(end)).length;
  return trimmed.substr(0, end) + "...<truncated>";
}

std::string command_failure(std::string_view label, std::string_view exit_status, std::string_view stdout_bytes,
                            std::string_view stderr_bytes) {
  auto detail = truncate_command_output(stderr_bytes);
  // The output was trimmed, so a standard error of only white space counts as empty and the next
  // source is used.
  if (detail.empty()) detail = truncate_command_output(stdout_bytes);
  if (detail.empty()) detail = std::string(exit_status);
  return fmt::format("[managed-codex] {} failed: {}", label, detail);
}

// Judges the record alone; no executable is looked at. Platform and type are compared exactly, and
// a platform outside the four handled here is an error.
std::expected<void, std::string> validate_platform_signing(std::string_view platform,
                                                           ManagedCodexArtifactSigning const* signing) {
  if (signing == nullptr)
    return std::unexpected(fmt::format("Managed Codex artifact signing metadata is required for {}", platform));
  if (platform == "linux-x64") {
    if (signing->type != "minisign")
      return std::unexpected("Managed Codex Linux artifact must use minisign signing metadata, got " + signing->type);
    return {};
  }
  if (platform == "darwin-x64" || platform == "darwin-arm64") {
    if (signing->type != "codesign")
      return std::unexpected("Managed Codex macOS artifact must use codesign signing metadata, got " + signing->type);
    if (!non_empty_trimmed(signing->teamId))
      return std::unexpected(std::string("Managed Codex macOS artifact signing metadata requires teamId"));
    return {};
  }
  if (platform == "win32-x64") {
    if (signing->type != "authenticode")
      return std::unexpected("Managed Codex Windows artifact must use authenticode signing metadata, got " +
                             signing->type);
    auto certificate = non_empty_trimmed(signing->certificateSha256);
    if (!certificate)
      return std::unexpected(std::string("Managed Codex Windows artifact signing metadata requires certificateSha256"));
    // Only the digest's form matters here: an error from the normalisation is passed on, its
    // result is dropped.
    QUILLOP_TRY_VOID(normalize_sha256_hex(*certificate));
    return {};
  }
  return std::unexpected(fmt::format("Managed Codex platform signing metadata is unsupported for {}", platform));
}

std::expected<ManagedCodexSigningVerification, std::string> verify_platform_signature(
    std::string_view platform, std::filesystem::path const& executable, ManagedCodexArtifactSigning const* signing,
    PlatformSignatureCheck const& check) {
  // Must come first: it rejects a null record and unknown platforms, so signing may be
  // dereferenced below, and what passes the next two tests is darwin with a non-blank teamId.
  QUILLOP_TRY_VOID(validate_platform_signing(platform, signing));
  if (platform == "linux-x64")
    return ManagedCodexSigningVerification{.type = "minisign", .verifiedAt = now_iso(*check.clock)};
  if (platform == "win32-x64")
    return std::unexpected(std::string("[managed-codex] Windows Authenticode verification can only run on Windows"));

  auto const tool = check.codesign_tool.string();
  QUILLOP_TRY(auto verify, run_tool(check, {tool, "--verify", "--deep", "--strict", "--verbose=2", executable.string()},
                                    "codesign verify"));
  // No status means the tool timed out, which counts as a failure just like a non-zero exit or a
  // signal.
  if (!verify.status || !verify.status->success())
    return std::unexpected(
        command_failure("codesign verify", exit_status_text(verify.status), verify.output, verify.error_output));
  QUILLOP_TRY(auto details_run,
              run_tool(check, {tool, "-dv", "--verbose=4", executable.string()}, "codesign details"));
  // codesign prints its details on standard error, so both streams are searched. The newline
  // between them keeps an unterminated last line of the first from swallowing the first line of
  // the second.
  auto const details = text::decode_utf8_lossy(details_run.output) + "\n" + text::decode_utf8_lossy(details_run.error_output);
  if (!details_run.status || !details_run.status->success())
    return std::unexpected(command_failure("codesign details", exit_status_text(details_run.status), details_run.output,
                                           details_run.error_output));
  auto team = first_value(details, "TeamIdentifier=");
  if (!team) return std::unexpected(std::string("[managed-codex] codesign output did not include TeamIdentifier"));
  // The fallback is not reached, since validation already required a non-blank teamId. The
  // comparison below is exact and case-sensitive.
  auto const expected_team = non_empty_trimmed(signing->teamId).value_or("");
  if (*team != expected_team)
    return std::unexpected(
        fmt::format("[managed-codex] codesign Team ID mismatch: expected {}, got {}", expected_team, *team));
  // codesign lists the certificate chain from the signing certificate upwards, so the first
  // authority is the signer's own.
  auto authority = first_authority(details);
  if (auto identity = non_empty_trimmed(signing->signingIdentity)) {
    // The expected identity need only occur within the authority: "Example" is found in "Developer
    // ID Application: Example (TEAM)". A missing authority is searched as empty text and fails,
    // because identity is never blank.
    if (authority.value_or("").find(*identity) == std::string::npos)
      return std::unexpected(fmt::format("[managed-codex] codesign identity mismatch: expected {}, got {}", *identity,
                                         authority.value_or("")));
  }
  // Records the team and authority the tool reported, not the record's text; signingIdentity stays
  // absent when no authority was found and none was expected.
  return ManagedCodexSigningVerification{.type = "codesign",
                                         .verifiedAt = now_iso(*check.clock),
                                         .teamId = std::move(team),
                                         .signingIdentity = std::move(authority)};
}

}  // namespace quillop::managed_codex
