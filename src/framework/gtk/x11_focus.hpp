#pragma once

// Whether a toplevel still holds the X input focus. Activating a key grab (the summon key's,
// or any other program's) tells the focused window that the focus moved to the grabbing
// window for as long as the key is down, and the toolkit passes that on as a focus change;
// the window never lost the input focus, and asking the server says so. No toolkit type in
// the header.

typedef struct _GtkWidget GtkWidget;

namespace quillop::framework::gtk {

// True when the server's input focus is `toplevel`'s window or one inside it; false on a
// display that is not X11, with the focus following the pointer, or elsewhere. Main thread.
bool holds_x11_input_focus(GtkWidget* toplevel);

}  // namespace quillop::framework::gtk
