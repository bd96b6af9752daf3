// The module's two entry points, found by name by framework/gtk_module.

#include "framework/backend.hpp"
#include "framework/gtk/display.hpp"
#include "framework/gtk/gtk_backend.hpp"

extern "C" {

__attribute__((visibility("default"))) bool quillop_gtk_open_display(std::string* error) {
  auto opened = quillop::framework::gtk::open_display();
  if (!opened && error) *error = opened.error();
  return opened.has_value();
}

__attribute__((visibility("default"))) quillop::framework::Backend* quillop_gtk_make_backend(quillop::framework::AppCore* core) {
  return quillop::framework::gtk::make_gtk_backend(*core).release();
}

}
