#pragma once

// The search engine in the application: one step that creates it over the data folder,
// starts its background indexing on the root's runtime and hands it to the commands as
// managed state; at exit the step ends its session watcher.
//
// Thread-safety: the step runs on the main thread.

#include "app/services.hpp"

namespace quillop::app::search_wiring {

ServiceStep search_step(Services& root);

}  // namespace quillop::app::search_wiring
