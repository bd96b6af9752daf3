#include "framework/window.hpp"

namespace quillop::framework {

Window::Window(WindowAttributes attributes) : attributes_(std::move(attributes)) {
  state_.visible = attributes_.visible;
  state_.background_color = attributes_.background_color;
  state_.webview_background_color = attributes_.background_color;
}

void Window::set_background_color(Color color) {
  std::lock_guard lock(mutex_);
  state_.background_color = color;
}

void Window::set_webview_background_color(Color color) {
  std::lock_guard lock(mutex_);
  state_.webview_background_color = color;
}

void Window::show() {
  std::lock_guard lock(mutex_);
  state_.visible = true;
}

void Window::hide() {
  std::lock_guard lock(mutex_);
  state_.visible = false;
  state_.focused = false;
}

void Window::unminimize() {
  std::lock_guard lock(mutex_);
  state_.minimized = false;
}

void Window::set_focus() {
  std::lock_guard lock(mutex_);
  state_.focused = true;
}

Window::State Window::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

int Window::record_page_load() {
  std::lock_guard lock(mutex_);
  return ++state_.page_loads;
}

}  // namespace quillop::framework
