/*
 * Keeps the record of each child webview and passes its calls to a driver when one is attached. A
 * typical call checks its input, asks open_driver whether the webview is still open, changes the
 * record under the webview's mutex, and forwards with that mutex released. AppHandle adds and
 * removes webviews in the core's list under the core's own mutex and posts the backend's part to
 * the loop. After mark_closed the calls fail, though a holder of the shared pointer can still read
 * the record.
 */
#include "framework/webview.hpp"

#include "framework/app_core.hpp"
#include "framework/backend.hpp"
#include "framework/events.hpp"
#include "framework/webview_records.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework {
namespace {

// The finite checks come on top of the size test because infinity is above zero. x and y may be
// negative.
bool finite_bounds(LogicalRect const& bounds) {
  return std::isfinite(bounds.x) && std::isfinite(bounds.y) && std::isfinite(bounds.width) &&
         std::isfinite(bounds.height) && bounds.width > 0 && bounds.height > 0;
}

std::string bounds_error(std::string const& label, LogicalRect const& bounds) {
  return fmt::format("the bounds of webview `{}` ({},{} {}x{}) need finite numbers and a size above zero", label,
                     bounds.x, bounds.y, bounds.width, bounds.height);
}

// Whole logical pixels read as integers.
boost::json::value json_pixels(double value) {
  // 800.0 becomes the integer 800, while 12.5 stays a double. The 1e15 limit keeps the cast well
  // inside the 64-bit range.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) return static_cast<std::int64_t>(value);
  return value;
}

}  // namespace

Webview::Webview(std::string parent, WebviewAttributes attributes, LogicalRect bounds)
    : parent_(std::move(parent)), attributes_(std::move(attributes)) {
  state_.bounds = bounds;
  // Read from the member, because the parameter has been moved from.
  state_.url = attributes_.url;
}

// Has three outcomes: an error once closed, a null pointer when no driver is attached, or the
// driver. Callers therefore test the expected first and the pointer inside it second. The returned
// copy keeps the driver alive even if mark_closed drops the member meanwhile.
std::expected<std::shared_ptr<WebviewDriver>, std::string> Webview::open_driver() const {
  std::lock_guard lock(mutex_);
  if (state_.closed) return std::unexpected(fmt::format("the webview `{}` is closed", label()));
  return driver_;
}

// Bad bounds leave both record and driver untouched. The record changes before the driver is
// called, so it holds the requested bounds even when the driver then reports an error.
std::expected<void, std::string> Webview::set_bounds(LogicalRect bounds) {
  if (!finite_bounds(bounds)) return std::unexpected(bounds_error(label(), bounds));
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  {
    std::lock_guard lock(mutex_);
    state_.bounds = bounds;
  }
  // The mutex is no longer held here, so a driver that reads state() during the call does not
  // deadlock.
  if (*driver) return (*driver)->set_bounds(bounds);
  return {};
}

// Starts from the recorded bounds and changes only the origin: 0,0 800x600 moved to 10,20 becomes
// 10,20 800x600. set_bounds does the checking.
std::expected<void, std::string> Webview::set_position(double x, double y) {
  auto bounds = state().bounds;
  bounds.x = x;
  bounds.y = y;
  return set_bounds(bounds);
}

std::expected<void, std::string> Webview::set_size(double width, double height) {
  auto bounds = state().bounds;
  bounds.width = width;
  bounds.height = height;
  return set_bounds(bounds);
}

std::expected<void, std::string> Webview::show() {
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  {
    std::lock_guard lock(mutex_);
    state_.visible = true;
  }
  if (*driver) return (*driver)->set_visible(true);
  return {};
}

std::expected<void, std::string> Webview::hide() {
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  {
    std::lock_guard lock(mutex_);
    state_.visible = false;
  }
  if (*driver) return (*driver)->set_visible(false);
  return {};
}

std::expected<void, std::string> Webview::navigate(std::string url) {
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  {
    std::lock_guard lock(mutex_);
    // Copied, since url is moved into the driver below.
    state_.url = url;
  }
  if (*driver) return (*driver)->navigate(std::move(url));
  return {};
}

std::expected<void, std::string> Webview::reload() {
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  {
    std::lock_guard lock(mutex_);
    ++state_.reloads;
  }
  if (*driver) return (*driver)->reload();
  return {};
}

std::expected<void, std::string> Webview::reload_bypassing_cache() {
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  {
    std::lock_guard lock(mutex_);
    ++state_.cache_bypassing_reloads;
  }
  if (*driver) return (*driver)->reload_bypassing_cache();
  return {};
}

std::expected<void, std::string> Webview::stop_loading() {
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  {
    std::lock_guard lock(mutex_);
    ++state_.stops;
  }
  if (*driver) return (*driver)->stop_loading();
  return {};
}

std::expected<void, std::string> Webview::open_inspector() {
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  {
    std::lock_guard lock(mutex_);
    ++state_.inspector_opens;
  }
  if (*driver) return (*driver)->open_inspector();
  return {};
}

std::expected<void, std::string> Webview::set_zoom(double factor) {
  // NaN compares false with every number, so the test against zero alone would let it through.
  if (!std::isfinite(factor) || factor <= 0)
    return std::unexpected(fmt::format("the zoom factor {} of webview `{}` is not a positive number", factor, label()));
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  {
    std::lock_guard lock(mutex_);
    state_.zoom = factor;
  }
  if (*driver) return (*driver)->set_zoom(factor);
  return {};
}

std::expected<void, std::string> Webview::evaluate_script(std::string script) {
  auto driver = open_driver();
  if (!driver) return std::unexpected(driver.error());
  if (*driver) return (*driver)->evaluate(std::move(script));
  // One-shot: a windowing backend runs it once and lets it go (what must run on every new
  // document is a page-start script). Only the headless backend, which runs no script, keeps
  // it as the record of what it was asked; a pane that grabs for hours would otherwise hold
  // every picker it was ever handed.
  std::lock_guard lock(mutex_);
  state_.evaluations.push_back(std::move(script));
  return {};
}

// When the webview is closed or has no driver, done runs right here on the calling thread, before
// this returns; otherwise the driver takes it over.
void Webview::snapshot_png(SnapshotDone done) {
  auto driver = open_driver();
  if (!driver) {
    done(std::unexpected(driver.error()));
    return;
  }
  if (!*driver) {
    done(std::unexpected(std::string(headless_snapshot_error)));
    return;
  }
  (*driver)->snapshot_png(std::move(done));
}

Webview::State Webview::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Webview::attach_driver(std::shared_ptr<WebviewDriver> driver) {
  std::lock_guard lock(mutex_);
  driver_ = std::move(driver);
}

int Webview::record_page_load() {
  std::lock_guard lock(mutex_);
  return ++state_.page_loads;
}

// Sets the flag and drops the driver under one lock, so open_driver cannot mistake the missing
// driver for a headless webview.
void Webview::mark_closed() {
  std::lock_guard lock(mutex_);
  state_.closed = true;
  state_.visible = false;
  driver_.reset();
}

// The headless backend's child webviews: a load starts and finishes at once.
void Backend::open_webview(std::shared_ptr<Webview> const& webview) {
  // Counted first, so a callback that reads the record finds this load included.
  webview->record_page_load();
  auto const& attributes = webview->attributes();
  if (attributes.on_page_load) {
    attributes.on_page_load(attributes.label, PageLoadStage::started, attributes.url);
    attributes.on_page_load(attributes.label, PageLoadStage::finished, attributes.url);
  }
}

void Backend::snapshot_window(std::string const&, SnapshotDone done) {
  done(std::unexpected(std::string(headless_snapshot_error)));
}

void AppHandle::snapshot_window_png(std::string label, SnapshotDone done) const {
  // The task holds the core weakly, so a queued snapshot does not keep a finished application
  // alive.
  std::weak_ptr<AppCore> weak = core_;
  // Dropped unrun when the loop ends first: `done` goes unanswered and its owner sees that.
  core_->loop.post([weak, label = std::move(label), done = std::move(done)]() mutable {
    if (auto core = weak.lock()) core->backend->snapshot_window(label, std::move(done));
  });
}

// Registers the webview at once and posts its opening to the loop, so the caller may hold it
// before the backend has opened it. Label, first page and bounds are checked before anything is
// built.
std::expected<std::shared_ptr<Webview>, std::string> AppHandle::add_child_webview(std::string const& window_label,
                                                                                  WebviewAttributes attributes,
                                                                                  LogicalRect bounds) const {
  if (attributes.label.empty()) return std::unexpected(std::string("a webview needs a label"));
  // Labels name event targets, so they keep to the event names' alphabet.
  if (!EventHub::is_valid_event_name(attributes.label))
    return std::unexpected(fmt::format("the webview label `{}` has characters outside [A-Za-z0-9-/:_]", attributes.label));
  if (attributes.url.empty()) return std::unexpected(fmt::format("the webview `{}` needs a first page", attributes.label));
  if (!finite_bounds(bounds)) return std::unexpected(bounds_error(attributes.label, bounds));
  // The attributes are moved away here, so the messages below take the label from the webview.
  auto webview = std::make_shared<Webview>(window_label, std::move(attributes), bounds);
  {
    // Held from the duplicate checks to the insertion; otherwise two threads adding the same label
    // could both pass.
    std::lock_guard lock(core_->mutex);
    // Finding the parent does not end the loop: the remaining windows still have to be compared
    // for a duplicate label, which is also reported ahead of a missing parent.
    bool parent_found = false;
    for (auto const& window : core_->windows) {
      // A window's own webview carries the window's label.
      if (window->label() == webview->label())
        return std::unexpected(fmt::format("a webview labelled `{}` already exists", webview->label()));
      parent_found = parent_found || window->label() == window_label;
    }
    for (auto const& existing : core_->webviews)
      if (existing->label() == webview->label())
        return std::unexpected(fmt::format("a webview labelled `{}` already exists", webview->label()));
    if (!parent_found) return std::unexpected(fmt::format("no window labelled `{}`", window_label));
    core_->webviews.push_back(webview);
  }
  core_->backend->prepare_webview(*webview);
  std::weak_ptr<AppCore> weak = core_;
  core_->loop.post([weak, webview] {
    auto core = weak.lock();
    // The webview may have been closed between the post and this run; then it is not opened at
    // all.
    if (core && !webview->state().closed) core->backend->open_webview(webview);
  });
  return webview;
}

std::shared_ptr<Webview> AppHandle::webview(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  for (auto const& webview : core_->webviews)
    if (webview->label() == label) return webview;
  return nullptr;
}

// Returns a copy of the list, so callers iterate without the lock; a webview closed meanwhile
// stays valid through its shared pointer.
std::vector<std::shared_ptr<Webview>> AppHandle::webviews() const {
  std::lock_guard lock(core_->mutex);
  return core_->webviews;
}

bool AppHandle::close_webview(std::string_view label) const {
  std::shared_ptr<Webview> closed;
  {
    std::lock_guard lock(core_->mutex);
    auto found = std::find_if(core_->webviews.begin(), core_->webviews.end(),
                              [&](auto const& webview) { return webview->label() == label; });
    if (found == core_->webviews.end()) return false;
    // Keeps the webview alive past the erase, which drops the list's own pointer.
    closed = *found;
    core_->webviews.erase(found);
  }
  // Marked before the backend's part is posted, so calls from other threads fail from here on and
  // an opening still queued is skipped.
  closed->mark_closed();
  std::weak_ptr<AppCore> weak = core_;
  // Captures its own string, since the caller's view need not outlive this call.
  core_->loop.post([weak, label = closed->label()] {
    if (auto core = weak.lock()) core->backend->close_webview(label);
  });
  return true;
}

// Collects the window's webviews before erasing them, as the erase drops the list's pointers, and
// marks them after the core's mutex is released. Unlike close_webview it posts nothing to the
// backend.
void forget_child_webviews(AppCore& core, std::string const& window_label) {
  std::vector<std::shared_ptr<Webview>> gone;
  {
    std::lock_guard lock(core.mutex);
    for (auto const& webview : core.webviews)
      if (webview->parent() == window_label) gone.push_back(webview);
    std::erase_if(core.webviews, [&](auto const& webview) { return webview->parent() == window_label; });
  }
  for (auto const& webview : gone) webview->mark_closed();
}

boost::json::value webviews_json(AppHandle const& app) {
  boost::json::array out;
  for (auto const& webview : app.webviews()) {
    auto const& attributes = webview->attributes();
    // One copy per webview keeps its fields consistent with each other; the webviews are read one
    // after another, not at one instant.
    auto state = webview->state();
    boost::json::array scripts;
    for (auto const& script : attributes.page_start_scripts) scripts.emplace_back(script);
    boost::json::array evaluations;
    for (auto const& script : state.evaluations) evaluations.emplace_back(script);
    out.push_back(boost::json::object{
        {"label", attributes.label},
        {"parent", webview->parent()},
        {"url", state.url},
        {"bounds",
         {{"x", json_pixels(state.bounds.x)}, {"y", json_pixels(state.bounds.y)}, {"width", json_pixels(state.bounds.width)},
          {"height", json_pixels(state.bounds.height)}}},
        {"visible", state.visible},
        {"userAgent", attributes.user_agent ? boost::json::value(*attributes.user_agent) : nullptr},
        {"pageStartScripts", std::move(scripts)},
        {"evaluations", std::move(evaluations)},
        {"zoom", state.zoom},
        {"pageLoads", state.page_loads},
        {"reloads", state.reloads},
        {"cacheBypassingReloads", state.cache_bypassing_reloads},
        {"stops", state.stops},
        {"inspectorOpens", state.inspector_opens},
    });
  }
  return out;
}


}  // namespace quillop::framework
