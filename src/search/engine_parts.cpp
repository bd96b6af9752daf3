#include "search/engine.hpp"
#include "search/file_indexer.hpp"
#include "search/session_indexer.hpp"
#include "search/watcher.hpp"

namespace quillop::search {

// The session passes, the watcher and the file-index manager join here as they are built;
// an absent part leaves its step out (the background task logs that the pass failed).
EngineParts engine_parts() {
  EngineParts parts;
  parts.index_all_sessions = session_indexer::index_all_sessions;
  parts.spawn_session_watcher = watcher::spawn_session_watcher;
  parts.make_file_indexes = [](std::filesystem::path workspaces_dir) {
    return std::make_shared<FileIndexManager>(std::move(workspaces_dir));
  };
  return parts;
}

}  // namespace quillop::search
