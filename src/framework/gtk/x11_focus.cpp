/*
 * Asks the X server which window has the input focus and climbs its parents until one is the
 * toplevel's own window or the root comes next.
 */
#include "framework/gtk/x11_focus.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

namespace quillop::framework::gtk {

bool holds_x11_input_focus(GtkWidget* toplevel) {
  // Null until the widget is realized.
  GdkWindow* gdk = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  ::Window const own = GDK_WINDOW_XID(gdk);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // The toolkit may focus a child of the toplevel: walk up to the root.
  for (int depth = 0; depth < 32 && focus != None && focus != PointerRoot; ++depth) {
    if (focus == own) return true;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root, &parent, &children, &count)) return false;
    // Only the parent is needed, but Xlib allocates the child list and leaves freeing it to the
    // caller.
    if (children) XFree(children);
    if (parent == root || parent == None) return false;
    focus = parent;
  }
  return false;
}

}  // namespace quillop::framework::gtk
