/*
 * Builds the table that ties command names to handler functions of the download, read_preview and
 * plain_files namespaces. No handler runs here: the table takes their addresses, and the wrapper
 * around an entry binds the handler to its name.
 */
#include "workspace_files/io_commands.hpp"

#include "workspace_files/download.hpp"
#include "workspace_files/plain_files.hpp"
#include "workspace_files/preview.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> io_commands() {
  using framework::bytes_on_blocking_pool;
  using framework::on_blocking_pool;
  // The two handlers ending in _bytes go through bytes_on_blocking_pool, the others through
  // on_blocking_pool; a new entry has to take the wrapper that fits what its handler returns.
  return {
      bytes_on_blocking_pool("cmd_workspace_download_bytes", &download::cmd_workspace_download_bytes),
      bytes_on_blocking_pool("cmd_download_local_bytes", &download::cmd_download_local_bytes),
      on_blocking_pool("cmd_workspace_download_file", &download::cmd_workspace_download_file),
      on_blocking_pool("cmd_download_local_file", &download::cmd_download_local_file),
      on_blocking_pool("cmd_workspace_save_file", &download::cmd_workspace_save_file),
      on_blocking_pool("cmd_workspace_read_preview", &read_preview::cmd_workspace_read_preview),
      on_blocking_pool("cmd_read_local_preview", &read_preview::cmd_read_local_preview),
      on_blocking_pool("cmd_write_workspace_file", &plain_files::cmd_write_workspace_file),
      on_blocking_pool("cmd_read_workspace_file", &plain_files::cmd_read_workspace_file),
      on_blocking_pool("cmd_read_file_base64", &plain_files::cmd_read_file_base64),
      on_blocking_pool("cmd_delete_workspace_file", &plain_files::cmd_delete_workspace_file),
      on_blocking_pool("cmd_open_file", &plain_files::cmd_open_file),
  };
}

}  // namespace quillop::workspace_files
