/*
 * Settles the backend by ruling out explicit and impossible choices first, so the display is
 * opened only when gtk is still a candidate.
 */
#include "framework/backend_choice.hpp"

#include "framework/gtk_module.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace quillop::framework {

std::string_view backend_name(BackendKind kind) { return kind == BackendKind::gtk ? "gtk" : "headless"; }

std::expected<BackendKind, std::string> choose_backend(char const* requested) {
  std::string_view asked = requested ? requested : "";
  if (asked == "headless") return BackendKind::headless;
  if (!asked.empty() && asked != "gtk")
    return std::unexpected(fmt::format("QUILLOP_BACKEND names no backend: `{}` (expected `headless` or `gtk`)", asked));
  char const* display = std::getenv("DISPLAY");
  bool const has_display = display && *display;
  if (asked.empty() && !has_display) return BackendKind::headless;
  // Only an explicit `gtk` gets this far without a display, so it fails rather than falling back.
  if (!has_display) return std::unexpected(std::string("DISPLAY is not set"));
  // The same failure to open means headless when nothing was asked for, and an error when gtk was.
  if (auto opened = open_gtk_display(); !opened) {
    if (asked.empty()) return BackendKind::headless;
    return std::unexpected(opened.error());
  }
  return BackendKind::gtk;
}

}  // namespace quillop::framework
