#pragma once

// The task store in the application: opened once by the instance that won the single-instance
// rendezvous, over the data folder and the session state's lock registries, and published as
// the process's one store; the setup step then hands it to the areas below that ask about
// tasks (the cron surface's task-center link and the session protection).
//
// Thread-safety: main thread, during start-up.

#include <filesystem>
#include <memory>

#include "framework/app.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime
namespace quillop::session_sidecar {
class SessionState;
}
namespace quillop::task_store {
class TaskStore;
}

namespace quillop::app::task_store_wiring {

// Opens the store (blocking: it loads and settles "tasks.jsonl"), publishes it (the first
// published store stays) and makes it the answer to whether a stored task holds a session.
// Answers the published store.
std::shared_ptr<task_store::TaskStore> open_and_publish(std::filesystem::path const& data_folder,
                                                        runtime::Runtime& runtime,
                                                        runtime::Clock& clock,
                                                        session_sidecar::SessionState& session);

// The setup step's part: the store and the cron surface's task-center handle, with the
// store's link installed, as managed state.
void setup(framework::AppHandle const& app, std::shared_ptr<task_store::TaskStore> const& store);

}  // namespace quillop::app::task_store_wiring
