#include "framework/gtk/main_context_call.hpp"

#include <gio/gio.h>

namespace quillop::framework::gtk {

void invoke_on_context(GMainContext* context, std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quillop::framework::gtk
