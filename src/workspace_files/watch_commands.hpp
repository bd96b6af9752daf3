#pragma once

// `cmd_workspace_watch_start` ("workspace") answers {"token", "eventKey"} and from then on the
// interface hears "workspace:files-changed:" + eventKey after changes below the root;
// `cmd_workspace_watch_stop` ("token") gives the token back and answers null. Both run on the
// blocking pool (a new watch walks the root's folders; an ending one joins its thread) and use
// the application's `WorkspaceWatchers`, answering "workspace watchers are not available"
// before it is registered.

#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "workspace_files/watcher.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> watch_commands();

// The emitter the application's watchers send through: to every window and listener while the
// application exists ("the application has ended" after), refusing names the framework does
// not take.
ChangeEmitter app_change_emitter(framework::WeakAppHandle app);

}  // namespace quillop::workspace_files
