#pragma once
// The interface's writes and reads of session activations: which tab and task show a
// session and where its sidecar listens. An activation is bookkeeping only; creating one
// starts nothing and removing one stops nothing. Each command holds only the registry lock,
// for a few map operations, and takes no session lifecycle lock.
//
// Arguments are camelCase; an argument is checked only for its JSON type (an empty id is
// stored like any other text).
#include "session_sidecar/session_context.hpp"

namespace quillop::session_sidecar::activation {

// {sessionId, tabId?, taskId?, port, workspacePath, isCronTask} -> null. Replaces any earlier
// activation of the session; the tab is taken away from every other session first.
SessionCommandResult cmd_activate_session(SessionContext const& context,
                                          framework::CommandArgs const& args);
// {sessionId, tabId?} -> null. Takes the tab from other sessions even when this one has no
// activation (none is created); moving into a tab clears the cron flag.
SessionCommandResult cmd_update_session_tab(SessionContext const& context,
                                            framework::CommandArgs const& args);
// {sessionId} -> null, whether or not the session had an activation.
SessionCommandResult cmd_deactivate_session(SessionContext const& context,
                                            framework::CommandArgs const& args);
// {sessionId} -> the activation's snake_case object, or null.
SessionCommandResult cmd_get_session_activation(SessionContext const& context,
                                                framework::CommandArgs const& args);

}  // namespace quillop::session_sidecar::activation
