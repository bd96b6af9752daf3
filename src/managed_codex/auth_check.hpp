#pragma once

// Whether the managed runtime is signed in with a ChatGPT subscription, as its own status
// command says. API-key wording wins over ChatGPT wording; the host name of the ChatGPT web
// application contains "chatgpt" and needs no test of its own.

#include "managed_codex/records.hpp"
#include "managed_codex/runner.hpp"

#include <filesystem>

namespace quillop::managed_codex {

// The sign-in state; never fails. Not usable: "unknown" (nothing run, the credentials file
// untouched). Otherwise the credentials file is first tightened to 0600 when it is a regular
// file (a failure is a WARN line), then the status command runs for the status time-out.
// Blocks: call it on a blocking worker.
ManagedCodexAuthState auth_state_from_login_status(RunContext const& context);

// Sets "auth.json" in the managed home to 0600 when it is a regular file (a link is left
// alone); a failure is logged at WARN. Nothing happens when it is missing.
void harden_auth_file();

}  // namespace quillop::managed_codex
