#include "workspace_files/trash.hpp"

#include <gio/gio.h>

#include <memory>

namespace quillop::workspace_files::trash {

std::expected<void, std::string> move_to_trash(std::filesystem::path const& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                         &g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return {};
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace quillop::workspace_files::trash
