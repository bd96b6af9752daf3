#pragma once

// The desktop-bus components live on one GLib main context (the main thread's, in the gtk
// backend): D-Bus dispatches their method calls there. Work that starts on another thread
// (a menu item relabelled from a runtime task, a timer of the asynchronous runtime) reaches
// them through here.

#include <functional>

typedef struct _GMainContext GMainContext;
typedef struct _GDBusConnection GDBusConnection;

namespace quillop::framework::gtk {

// How a component hands a handler or an outcome to the framework: the gtk backend posts it
// onto the framework's main loop. Called on the component's context thread.
using Post = std::function<void(std::function<void()>)>;

// Runs `work` on the thread that iterates `context`: at once when the caller is that thread
// and owns the context, otherwise from an idle source at the next iteration. Thread-safe.
void invoke_on_context(GMainContext* context, std::function<void()> work);

}  // namespace quillop::framework::gtk
