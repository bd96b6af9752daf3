#pragma once

// The gtk backend is a module (`lib/quillop-gtk.so` beside the staged executable's folder),
// loaded only when the gtk backend is chosen, so that a headless start never loads the
// window toolkit's libraries. The module calls back into the executable, which exports its
// symbols for it.

#include <expected>
#include <memory>
#include <string>

namespace quillop::framework {

class AppCore;
class Backend;

// Loads the module (once) and opens the display with it. Fails with the reason: the module
// is missing or does not load, or the display does not open. Call on the main thread.
std::expected<void, std::string> open_gtk_display();

// Requires: `open_gtk_display` succeeded.
std::unique_ptr<Backend> make_gtk_backend(AppCore& core);

}  // namespace quillop::framework
