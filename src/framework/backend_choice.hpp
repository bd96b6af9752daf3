#pragma once

// Which backend the application runs on. `QUILLOP_BACKEND` says `headless` or `gtk`; unset
// (or empty), gtk is taken when a display opens and headless otherwise. The gtk backend talks
// X11 only: with `DISPLAY` set it pins the toolkit to X11 (XWayland on a Wayland desktop),
// and a session without `DISPLAY` stays headless unless gtk was asked for.

#include <expected>
#include <string>
#include <string_view>

namespace quillop::framework {

enum class BackendKind { headless, gtk };

std::string_view backend_name(BackendKind kind);

// Decides from `requested` (the variable's value; null when unset). Opening the display is
// part of the decision, so call it on the thread that will run the main loop, once, before
// anything else touches the toolkit. Fails with the reason when gtk was asked for and no
// display opens, and for a value that names no backend.
std::expected<BackendKind, std::string> choose_backend(char const* requested);

}  // namespace quillop::framework
