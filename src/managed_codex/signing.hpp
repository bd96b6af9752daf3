#pragma once

// The platform code-signature rules an artifact's signing record meets, and the check of an
// unpacked executable before it replaces the installed one. The expected values come only
// from the signed manifest.
//
//   linux-x64            no code-signing tool: the record's type must be "minisign"; the
//                        archive's own minisign signature, checked before installation, is
//                        the proof, and the verification records {"type":"minisign"} alone.
//   darwin-x64/-arm64    "codesign" with a team; verified by running the code-signing tool
//                        twice (its path is a parameter, so tests pass a fake).
//   win32-x64            "authenticode" with a certificate digest; never verifiable here.
//
// Blocking (the darwin check waits for the tool); any thread.

#include "managed_codex/manifest.hpp"
#include "managed_codex/records.hpp"
#include "process/timings.hpp"
#include "runtime/clock.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::managed_codex {

// `signing` may be null (no record).
std::expected<void, std::string> validate_platform_signing(std::string_view platform,
                                                           ManagedCodexArtifactSigning const* signing);

struct PlatformSignatureCheck {
  runtime::Clock* clock = nullptr;
  std::filesystem::path codesign_tool = "/usr/bin/codesign";
  process::Timings process_timings{};
};

std::expected<ManagedCodexSigningVerification, std::string> verify_platform_signature(
    std::string_view platform, std::filesystem::path const& executable, ManagedCodexArtifactSigning const* signing,
    PlatformSignatureCheck const& check);

// The trimmed text, or nothing when absent or blank.
std::optional<std::string> non_empty_trimmed(std::optional<std::string> const& value);

// The first "Authority=" line's trimmed, non-blank value.
std::optional<std::string> first_authority(std::string_view details);

// Decoded lossily, trimmed, cut after 1,000 characters with "...<truncated>".
std::string truncate_command_output(std::string_view bytes);

// "[managed-codex] <label> failed: " and the truncated standard error, else standard output,
// else the exit status.
std::string command_failure(std::string_view label, std::string_view exit_status, std::string_view stdout_bytes,
                            std::string_view stderr_bytes);

}  // namespace quillop::managed_codex
