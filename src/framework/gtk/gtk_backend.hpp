#pragma once

// The gtk backend: GTK 3 windows, each with a WebKitGTK webview, built from the framework's
// window records on the main thread. The main loop is GLib's, and the framework's `MainLoop`
// is drained from it by a source on the loop's eventfd. The header names no toolkit type.

#include <memory>

namespace quillop::framework {
class AppCore;
class Backend;
}

namespace quillop::framework::gtk {

// Requires: the display was opened (`open_display`) on the thread that will run the app.
std::unique_ptr<Backend> make_gtk_backend(AppCore& core);

}  // namespace quillop::framework::gtk
