#pragma once

// The introspection data of an interface this backend exports, from its constant XML text.

#include <gio/gio.h>

namespace quillop::framework::gtk {

// The first interface of `introspection_xml`, parsed anew; callers keep it for the process's
// life (the text is a constant of the caller's file: a parse failure is a fault of the build).
GDBusInterfaceInfo* first_interface_of(char const* introspection_xml);

}  // namespace quillop::framework::gtk
