/*
 * Keeps one window's state under a mutex and passes its calls to the driver when one is attached.
 * A request usually writes the record, releases the mutex and then calls the driver; set_focus and
 * set_badge_label differ. The mirror methods bring the real window's changes back and touch only
 * the record. Without a driver the record alone answers, and the calls succeed.
 */
#include "framework/window.hpp"

namespace quillop::framework {

Window::Window(WindowAttributes attributes) : attributes_(std::move(attributes)) {
  state_.visible = attributes_.visible;
  state_.background_color = attributes_.background_color;
  // The one colour attribute starts both records; the setters change them apart afterwards.
  state_.webview_background_color = attributes_.background_color;
  state_.position = attributes_.position;
  state_.inner_size = attributes_.inner_size;
}

// Hands out a copy, so callers use the driver with mutex_ released and it stays alive through the
// call. Callers must not hold mutex_, which is not recursive.
std::shared_ptr<WindowDriver> Window::driver() const {
  std::lock_guard lock(mutex_);
  return driver_;
}

Appearance Window::appearance() const {
  std::lock_guard lock(mutex_);
  return state_.appearance;
}

void Window::set_background_color(Color color) {
  {
    std::lock_guard lock(mutex_);
    state_.background_color = color;
  }
  if (auto driver = this->driver()) driver->set_background_color(color);
}

void Window::set_webview_background_color(Color color) {
  {
    std::lock_guard lock(mutex_);
    state_.webview_background_color = color;
  }
  if (auto driver = this->driver()) driver->set_webview_background_color(color);
}

std::expected<void, std::string> Window::show() {
  {
    std::lock_guard lock(mutex_);
    state_.visible = true;
  }
  if (auto driver = this->driver()) return driver->show();
  return {};
}

void Window::hide() {
  {
    std::lock_guard lock(mutex_);
    state_.visible = false;
    // A hidden window has no focus, and show does not bring it back.
    state_.focused = false;
  }
  if (auto driver = this->driver()) driver->hide();
}

std::expected<void, std::string> Window::unminimize() {
  {
    std::lock_guard lock(mutex_);
    state_.minimized = false;
  }
  if (auto driver = this->driver()) return driver->unminimize();
  return {};
}

// With a driver the record is left alone, since the system may not grant the focus; mirror_focus
// records the outcome. Only without a driver does the request count as done.
std::expected<void, std::string> Window::set_focus() {
  auto driver = this->driver();
  if (driver) return driver->set_focus();
  std::lock_guard lock(mutex_);
  state_.focused = true;
  return {};
}

std::expected<void, std::string> Window::set_position(LogicalPosition position) {
  {
    std::lock_guard lock(mutex_);
    state_.position = position;
  }
  if (auto driver = this->driver()) return driver->set_position(position);
  return {};
}

std::expected<void, std::string> Window::set_size(LogicalSize size) {
  {
    std::lock_guard lock(mutex_);
    state_.inner_size = size;
  }
  if (auto driver = this->driver()) return driver->set_size(size);
  return {};
}

Window::State Window::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

int Window::record_page_load() {
  std::lock_guard lock(mutex_);
  return ++state_.page_loads;
}

void Window::attach_driver(std::shared_ptr<WindowDriver> driver) {
  std::lock_guard lock(mutex_);
  driver_ = std::move(driver);
}

void Window::mirror_appearance(Appearance appearance) {
  std::lock_guard lock(mutex_);
  state_.appearance = appearance;
}

// Both change under one lock, so no reader pairs a new position with an old scale.
void Window::mirror_geometry(PhysicalPosition outer_position, double scale_factor) {
  std::lock_guard lock(mutex_);
  state_.outer_position = outer_position;
  state_.scale_factor = scale_factor;
}

void Window::mirror_focus(bool focused) {
  std::lock_guard lock(mutex_);
  state_.focused = focused;
}

std::expected<void, std::string> Window::set_badge_label(std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  state_.badge_label = std::move(label);
  return {};
}

void Window::mirror_visible(bool visible) {
  std::lock_guard lock(mutex_);
  state_.visible = visible;
  // Same rule as in hide; becoming visible leaves the focus to mirror_focus.
  if (!visible) state_.focused = false;
}

}  // namespace quillop::framework
