#include "framework/gtk/display.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include <fmt/format.h>

namespace quillop::framework::gtk {

std::expected<void, std::string> open_display() {
  // X11 only: on a Wayland desktop this is XWayland, which the key grab needs.
  ::setenv("GDK_BACKEND", "x11", 1);
  char const* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::unexpected(std::string("DISPLAY is not set"));
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(fmt::format("cannot open display `{}`", display));
  return {};
}

}  // namespace quillop::framework::gtk
