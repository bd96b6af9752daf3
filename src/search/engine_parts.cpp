#include "search/engine.hpp"

namespace quillop::search {

// The session passes, the watcher and the file-index manager join here as they are built;
// an absent part leaves its step out (the background task logs that the pass failed).
EngineParts engine_parts() { return EngineParts{}; }

}  // namespace quillop::search
