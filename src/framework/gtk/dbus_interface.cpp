#include "framework/gtk/dbus_interface.hpp"

namespace quillop::framework::gtk {

GDBusInterfaceInfo* first_interface_of(char const* introspection_xml) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, &error);
  g_assert_no_error(error);
  // Held on purpose: the interface info lives in the node, which lives as long as the process.
  return node->interfaces[0];
}

}  // namespace quillop::framework::gtk
