#pragma once

// The xAI sign-in's IPC commands, every one a runtime task; the status is first tried in
// place, where one unlocked read of the store answers it unless the file is damaged. A
// failure answers the `GrokAuthError` JSON object as the command's error (never a bare
// text), so no token or device code can reach the command layer's failure line.
//
//   cmd_grok_login_start {}             -> GrokDeviceLoginView (the active login's, or a new one's)
//   cmd_grok_login_status {sessionId}   -> GrokDeviceLoginView
//   cmd_grok_login_cancel {sessionId}   -> null
//   cmd_grok_auth_status {}             -> GrokAuthStatus
//   cmd_grok_logout {}                  -> null
//   cmd_grok_fetch_models {}            -> the model list as the xAI API sent it
//   cmd_grok_verify_account {}          -> GrokVerificationResult (through the global sidecar)
//
// The commands reach the manager through the application's `GrokAuthService`.

#include <span>

#include "framework/command.hpp"

namespace quillop::grok_auth {

std::span<framework::Command const> commands();

}  // namespace quillop::grok_auth
