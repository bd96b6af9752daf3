/*
 * Works out the sign-in state by running the runtime's status command and searching its output for
 * known phrases. The credentials file is tightened first, then the command runs, and its exit
 * result decides which phrases are looked for.
 */
#include "managed_codex/auth_check.hpp"

#include "log/logger.hpp"
#include "managed_codex/lookup.hpp"
#include "text/case_mapping.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quillop::managed_codex {
namespace {

bool contains_any(std::string const& text, std::initializer_list<std::string_view> words) {
  for (auto const word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

void harden_auth_file() {
  auto home = codex_home();
  if (!home) return;
  auto const path = *home / "auth.json";
  struct stat info{};
  // `lstat` looks at the entry itself, so a symbolic link fails the regular-file test and `chmod`,
  // which follows links, is not reached for it.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (::chmod(path.c_str(), 0600) != 0)
    log::unified_log(log::LogLevel::warn, "[managed-codex] failed to harden auth file permissions path=" +
                                              normalize_out_path(path) +
                                              " error=" + std::system_category().message(errno));
}

ManagedCodexAuthState auth_state_from_login_status(RunContext const& context) {
  if (!runtime_install_state(*context.clock).usable) return ManagedCodexAuthState{.status = "unknown"};
  harden_auth_file();
  auto run = run_codex_capture(status_arguments(), context.timings.status_timeout, context);
  auto const verified_at = now_iso(*context.clock);
  if (!run) return ManagedCodexAuthState{.status = "error", .verifiedAt = verified_at, .error = run.error()};
  // Both streams are searched as one lower-case text. The line break between them keeps the end of
  // one and the start of the other from forming a phrase.
  auto const said = text::to_lower(run->stdout_text + "\n" + run->stderr_text);
  if (run->success) {
    // This test must stay before the next one: "Logged in with API key, not ChatGPT" matches both
    // lists and has to end as "invalid".
    if (contains_any(said, {"api key", "apikey"}))
      return ManagedCodexAuthState{
          .status = "invalid",
          .authMethod = "api-key",
          .verifiedAt = verified_at,
          .error = "Managed Codex Provider requires ChatGPT subscription login, not API key auth"};
    if (contains_any(said, {"chatgpt", "chat gpt", "subscription"}))
      return ManagedCodexAuthState{.status = "valid", .authMethod = "chatgpt", .verifiedAt = verified_at};
    return ManagedCodexAuthState{
        .status = "invalid",
        .verifiedAt = verified_at,
        .error = "Managed Codex could not verify ChatGPT subscription login from Codex status output"};
  }
  // Only a failed run can give "logged-out"; a failure with other wording gives "invalid", with
  // the command's own output as the error.
  bool const signed_out = contains_any(said, {"not logged in", "not authenticated", "logged out"});
  return ManagedCodexAuthState{.status = signed_out ? "logged-out" : "invalid",
                               .verifiedAt = verified_at,
                               .error = combine_sanitized_output(run->stdout_text, run->stderr_text)};
}

}  // namespace quillop::managed_codex
