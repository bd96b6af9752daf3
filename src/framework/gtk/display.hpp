#pragma once

// Opens the toolkit's connection to the X display named by `DISPLAY` (the toolkit is pinned to
// X11 first). Call once, on the thread that will run the main loop. Fails with the reason.

#include <expected>
#include <string>

namespace quillop::framework::gtk {

std::expected<void, std::string> open_display();

}  // namespace quillop::framework::gtk
