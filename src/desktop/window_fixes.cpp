#include "desktop/window_fixes.hpp"

namespace quillop::desktop {
namespace {

std::shared_ptr<WindowFixRecord> record_of(framework::AppHandle const& app) {
  if (auto record = app.try_state<WindowFixRecord>()) return record;
  app.manage(std::make_shared<WindowFixRecord>());
  return app.try_state<WindowFixRecord>();
}

}  // namespace

void WindowFixRecord::add(WindowFixCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<WindowFixCall> WindowFixRecord::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::expected<void, std::string> install_native_layout_owner(framework::AppHandle const& app, framework::Window const& window,
                                                             double inset_x, double inset_y) {
  record_of(app)->add({.installer = "layout-owner", .label = window.label(), .inset_x = inset_x, .inset_y = inset_y});
  return {};
}

void install_arrow_filter(framework::AppHandle const& app, framework::Window const& window) {
  record_of(app)->add({.installer = "arrow-filter", .label = window.label()});
}

}  // namespace quillop::desktop
