/*
 * Keeps one child webview of the main window for each browser tab and carries out the commands on
 * it: create, navigate, show, hide, resize, capture, extract and close. The sessions map, guarded
 * by the awaited registry lock, records each pane's label, bounds and visibility; the webview
 * itself is looked up by label whenever it is needed. Creation wires the engine's hooks to a
 * PaneChannel, through which page messages and load events come back. Page extraction goes the
 * other way round: a script starts it, and its frames return through the channel to the collector,
 * which has a mutex of its own.
 */
#include "browser/manager.hpp"

#include "browser/guest.hpp"
#include "browser/scripts.hpp"
#include "browser/snapshot.hpp"
#include "browser/url.hpp"
#include "desktop/external_open.hpp"
#include "desktop/webkit_cache_retention.hpp"
#include "log/logger.hpp"
#include "net/loggable_url.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"
#include "text/base64.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cmath>

namespace quillop::browser {
namespace {

void info(std::string text) { log::unified_log(log::LogLevel::info, std::move(text)); }
void warn(std::string text) { log::unified_log(log::LogLevel::warn, std::move(text)); }

// Shared by the methods that need an existing session, so an unknown tab gets the same error from
// each.
std::string no_browser(std::string const& tab_id) { return "No browser for tab " + tab_id; }

// The hooks hold the application weakly: the webview that holds them lives in the application.
std::shared_ptr<PaneChannel> make_channel(framework::AppHandle const& app, std::weak_ptr<BrowserManager> manager,
                                          std::string tab_id, std::string token) {
  // The three callbacks do nothing once the application or the manager they point to is gone.
  auto channel = std::make_shared<PaneChannel>();
  channel->tab_id = std::move(tab_id);
  channel->open_token = std::move(token);
  auto weak = app.downgrade();
  channel->emit = [weak](std::string name, boost::json::value payload) {
    if (auto alive = weak.lock()) (void)alive->emit(std::move(name), payload);
  };
  channel->open_external = [weak](std::string const& url) {
    if (auto alive = weak.lock()) desktop::spawn_external_open(*alive, url);
  };
  // Captures a copy of emit rather than the channel: a channel held by its own callback would
  // never be freed.
  channel->page_context = [manager, emit = channel->emit](std::string_view url) {
    if (auto alive = manager.lock()) alive->page_context_frame(emit, url);
  };
  return channel;
}

// Runs later as a task of its own, so it owns its arguments and looks the pane up again by label.
// If the application or the pane has gone by then, it ends quietly.
boost::asio::awaitable<void> navigate_pane(framework::WeakAppHandle weak, std::string label, std::string url) {
  auto app = weak.lock();
  if (!app) co_return;
  if (auto webview = app->webview(label)) (void)webview->navigate(std::move(url));
}

}  // namespace

bool degenerate(PaneBounds const& bounds) {
  auto positive = [](double value) { return std::isfinite(value) && value > 0; };
  return !positive(bounds.width) || !positive(bounds.height);
}

// The label is the only link from a tab to its webview, so it has to come out the same for the
// same tab id.
std::string pane_label(std::string const& tab_id) { return "browser-" + tab_id; }

BrowserManager::BrowserManager(runtime::Clock& clock, sidecar::shutdown::UpdateGate& update_gate)
    : clock_(clock), update_gate_(update_gate), collector_(clock) {}

boost::asio::awaitable<std::expected<void, std::string>> BrowserManager::create(framework::AppHandle app,
                                                                                std::string tab_id, std::string url,
                                                                                PaneBounds bounds) {
  // The permit is a local of the coroutine, so it is held across the awaits below until creation
  // has succeeded or failed. When none is given, nothing has been touched yet.
  auto permit = update_gate_.begin_spawn_permit();
  if (!permit) co_return std::unexpected(permit.error());
  auto const label = pane_label(tab_id);
  info(fmt::format("[browser] cmd_browser_create: tab={} url={} pos=({},{}) size={}x{}", tab_id, net::loggable_url(url),
                   format_number(bounds.x), format_number(bounds.y), format_number(bounds.width),
                   format_number(bounds.height)));
  // A new pane still needs a webview, so bad bounds are raised here, whereas resize ignores them.
  // 0x600 becomes 1x600, and a NaN side becomes 1 because its comparison with 1 is false.
  if (degenerate(bounds)) {
    info(fmt::format("[browser] cmd_browser_create: clamping degenerate bounds {}x{} to 1px floor for tab {}",
                     format_number(bounds.width), format_number(bounds.height), tab_id));
    bounds.width = bounds.width > 1 ? bounds.width : 1;
    bounds.height = bounds.height > 1 ? bounds.height : 1;
  }
  {
    // The lock covers only this look at the map and is released at the end of the block. A tab
    // that already has a session is refused, and its pane stays as it is.
    auto guard = co_await registry_lock_.lock();
    if (sessions_.contains(tab_id)) {
      info("[browser] Duplicate creation blocked for tab " + tab_id);
      co_return std::unexpected("Browser already exists for tab " + tab_id);
    }
  }
  // Parsed before anything is built, so a bad address leaves nothing to undo.
  auto parsed = parse_url_or_path(url);
  if (!parsed) co_return std::unexpected(parsed.error());

  // The same token goes into the channel and into the page's start script below. If the two
  // differed, every open-external message from this pane would be rejected.
  auto const token = new_open_token();
  auto channel = make_channel(app, weak_from_this(), tab_id, token);
  framework::WebviewAttributes attributes;
  attributes.label = label;
  attributes.url = *parsed;
  attributes.user_agent = std::string(kPaneUserAgent);
  attributes.page_start_scripts = {scripts::init_script(token), std::string(scripts::page_extractor())};

  // Optional state: without it, creation simply goes on. It is armed before the webview is added.
  if (auto retention = app.try_state<desktop::webkit_cache_retention::CacheRetention>()) retention->arm_once();

  // The hooks share ownership of the channel, which therefore lives as long as any of them does.
  attributes.on_navigation = [channel](std::string const& target) { return pane_navigation_guard(*channel, target); };
  attributes.on_page_load = [channel](std::string const&, framework::PageLoadStage stage, std::string const& page) {
    pane_page_load(*channel, stage == framework::PageLoadStage::finished, page);
  };
  // No second window is opened: the target is loaded in this same pane. The hook holds the
  // application weakly, like the channel's callbacks.
  attributes.on_new_window = [weak = app.downgrade(), label](std::string const& target) {
    info(fmt::format("[browser] on_new_window: {} — redirecting to current webview", net::loggable_url(target)));
    // Not from inside the engine's callback: a task navigates the pane.
    if (auto alive = weak.lock()) alive->runtime().spawn(navigate_pane(weak, label, target));
  };

  if (!app.window("main")) co_return std::unexpected(std::string("Main window not found"));
  info(fmt::format("[browser] Calling window.add_child for label='{}' url={}", label, net::loggable_url(*parsed)));
  auto added = app.add_child_webview("main", std::move(attributes),
                                     framework::LogicalRect{bounds.x, bounds.y, bounds.width, bounds.height});
  if (!added) {
    info("[browser] add_child FAILED: " + added.error());
    co_return std::unexpected("Failed to create browser webview: " + added.error());
  }
  info(fmt::format("[browser] add_child SUCCESS for label='{}'", label));
  // Gives up this coroutine's handle before it waits for the lock, so that a suspended creation
  // does not keep the webview alive. Later commands find it by label.
  added->reset();

  auto guard = co_await registry_lock_.lock();
  // Stored only once the webview exists, so a failed creation leaves no session behind. The pane
  // starts as visible, which makes a show straight after creation return without doing anything.
  sessions_[tab_id] = BrowserSession{.label = label,
                                     .tab_id = tab_id,
                                     .x = bounds.x,
                                     .y = bounds.y,
                                     .width = bounds.width,
                                     .height = bounds.height,
                                     .visible = true};
  info(fmt::format("[browser] Created webview '{}' for tab {} — session stored", label, tab_id));
  co_return std::expected<void, std::string>();
}

// Closing a tab without a session does nothing, so it can be repeated. The lock is held to the
// end, so no other command sees the tab half closed.
boost::asio::awaitable<void> BrowserManager::close(framework::AppHandle app, std::string tab_id) {
  auto guard = co_await registry_lock_.lock();
  auto found = sessions_.find(tab_id);
  if (found == sessions_.end()) co_return;
  // Moved out first because erasing the entry destroys it, and the label is still needed to close
  // the webview.
  auto session = std::move(found->second);
  sessions_.erase(found);
  (void)app.close_webview(session.label);
  info(fmt::format("[browser] Closed webview '{}' for tab {}", session.label, tab_id));
}

boost::asio::awaitable<void> BrowserManager::close_all(framework::AppHandle app) {
  auto guard = co_await registry_lock_.lock();
  auto taken = std::move(sessions_);
  // A moved-from map is valid but its contents are unspecified; clearing it makes sure that no
  // closed pane stays listed.
  sessions_.clear();
  for (auto const& [tab_id, session] : taken) (void)app.close_webview(session.label);
  if (!taken.empty()) info(fmt::format("[browser] Closed {} browser(s) on shutdown", taken.size()));
}

boost::asio::awaitable<std::expected<void, std::string>> BrowserManager::navigate(framework::AppHandle app,
                                                                                  std::string tab_id, std::string url) {
  info(fmt::format("[browser] cmd_browser_navigate: tab={} url={}", tab_id, net::loggable_url(url)));
  // Held until the webview has taken the address, so the pane cannot be closed through this
  // manager in between. The tab is looked up before the address is parsed: with both wrong, the
  // caller hears about the tab.
  auto guard = co_await registry_lock_.lock();
  auto found = sessions_.find(tab_id);
  if (found == sessions_.end()) co_return std::unexpected(no_browser(tab_id));
  auto parsed = parse_url_or_path(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto webview = app.webview(found->second.label);
  if (!webview) co_return std::unexpected(std::string("Webview not found"));
  if (auto done = webview->navigate(*parsed); !done) co_return std::unexpected("Navigation failed: " + done.error());
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, std::string>> BrowserManager::show(framework::AppHandle app,
                                                                              std::string tab_id) {
  auto guard = co_await registry_lock_.lock();
  auto found = sessions_.find(tab_id);
  if (found == sessions_.end()) co_return std::unexpected(no_browser(tab_id));
  auto& session = found->second;
  // Already visible counts as success, and the stored bounds are not applied again.
  if (session.visible) co_return std::expected<void, std::string>();
  auto webview = app.webview(session.label);
  if (!webview) co_return std::unexpected(std::string("Webview not found"));
  // The stored bounds are applied before the pane appears, so that it does not show up at an old
  // place first. A failure here is only logged: a misplaced pane is still shown, whereas resize
  // reports the same failure to its caller.
  if (auto moved = webview->set_position(session.x, session.y); !moved)
    warn(fmt::format("[browser] SHOW set_position failed for tab {}: {}", tab_id, moved.error()));
  if (auto sized = webview->set_size(session.width, session.height); !sized)
    warn(fmt::format("[browser] SHOW set_size failed for tab {}: {}", tab_id, sized.error()));
  (void)webview->show();
  session.visible = true;
  info(fmt::format("[browser] SHOW webview '{}' at ({},{}) {}x{}", session.label, format_number(session.x),
                   format_number(session.y), format_number(session.width), format_number(session.height)));
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, std::string>> BrowserManager::hide(framework::AppHandle app,
                                                                              std::string tab_id) {
  auto guard = co_await registry_lock_.lock();
  auto found = sessions_.find(tab_id);
  if (found == sessions_.end()) co_return std::unexpected(no_browser(tab_id));
  auto& session = found->second;
  // Hiding twice is a success. The stored bounds are left alone, since show puts the pane back by
  // them.
  if (!session.visible) co_return std::expected<void, std::string>();
  auto webview = app.webview(session.label);
  if (!webview) co_return std::unexpected(std::string("Webview not found"));
  (void)webview->hide();
  session.visible = false;
  info(fmt::format("[browser] HIDE webview '{}'", session.label));
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, std::string>> BrowserManager::resize(framework::AppHandle app,
                                                                                std::string tab_id, PaneBounds bounds) {
  // Bad bounds are dropped and answered as success, before any lookup, so even an unknown tab gets
  // no error for them. The last good bounds stay stored for the next show.
  if (degenerate(bounds)) {
    info(fmt::format("[browser] cmd_browser_resize: ignoring degenerate bounds for tab {} — pos=({},{}) size={}x{}",
                     tab_id, format_number(bounds.x), format_number(bounds.y), format_number(bounds.width),
                     format_number(bounds.height)));
    co_return std::expected<void, std::string>();
  }
  auto guard = co_await registry_lock_.lock();
  auto found = sessions_.find(tab_id);
  if (found == sessions_.end()) co_return std::unexpected(no_browser(tab_id));
  auto& session = found->second;
  // Stored before the webview is touched, and kept if a step below fails. A hidden pane is resized
  // too, and the next show applies these values again.
  session.x = bounds.x;
  session.y = bounds.y;
  session.width = bounds.width;
  session.height = bounds.height;
  auto webview = app.webview(session.label);
  if (!webview) co_return std::unexpected(std::string("Webview not found"));
  if (auto moved = webview->set_position(bounds.x, bounds.y); !moved) {
    warn(fmt::format("[browser] set_position({}, {}) failed for tab {}: {}", format_number(bounds.x),
                     format_number(bounds.y), tab_id, moved.error()));
    // The size is not tried after a failed move, so the pane keeps its old size while the session
    // already holds the new one.
    co_return std::unexpected("set_position failed: " + moved.error());
  }
  if (auto sized = webview->set_size(bounds.width, bounds.height); !sized) {
    warn(fmt::format("[browser] set_size({}x{}) failed for tab {}: {}", format_number(bounds.width),
                     format_number(bounds.height), tab_id, sized.error()));
    co_return std::unexpected("set_size failed: " + sized.error());
  }
  co_return std::expected<void, std::string>();
}

// The registry lock is released when this returns, so callers go on without it and other commands
// are not held up by a slow capture. The tab may be closed meanwhile; the handle keeps only the
// webview object.
boost::asio::awaitable<std::expected<std::shared_ptr<framework::Webview>, std::string>> BrowserManager::find_webview(
    framework::AppHandle app, std::string tab_id) {
  auto guard = co_await registry_lock_.lock();
  auto found = sessions_.find(tab_id);
  if (found == sessions_.end()) co_return std::unexpected(no_browser(tab_id));
  auto webview = app.webview(found->second.label);
  if (!webview) co_return std::unexpected(std::string("Webview not found"));
  co_return webview;
}

boost::asio::awaitable<std::expected<BrowserScreenshot, std::string>> BrowserManager::screenshot(
    framework::AppHandle app, std::string tab_id, std::optional<std::filesystem::path> folder) {
  // The call is named apart from its co_await for the reason given at the save below.
  auto lookup = find_webview(app, tab_id);
  auto webview = co_await std::move(lookup);
  if (!webview) co_return std::unexpected(webview.error());
  auto label = (*webview)->label();
  // Only the label is needed from here on, so the handle is dropped before the wait for the
  // capture.
  webview->reset();
  auto capture = browser_snapshot::capture_png(app, std::move(label));
  auto captured = co_await std::move(capture);
  if (!captured) co_return std::unexpected(captured.error());
  if (captured->empty()) co_return std::unexpected(std::string("screenshot produced no data"));
  // Checked after the capture, so a failed capture is reported ahead of a missing folder. Without
  // a folder the picture is not returned either.
  if (!folder) co_return std::unexpected(std::string("data dir unavailable"));
  auto const epoch_ms = clock_.system_now().count();
  // The saving task and this coroutine share the bytes through the pointer: the task writes them
  // to disk, and they are encoded here afterwards without a second copy of the picture.
  auto png = std::make_shared<browser_snapshot::Png>(std::move(*captured));
  // Named apart from the co_await: g++ 12 destroys such a temporary twice.
  auto save = [target = *folder, epoch_ms, png] { return browser_snapshot::save_screenshot(target, epoch_ms, *png); };
  // Writing the file may block, so it is handed to the runtime's blocking work while this
  // coroutine waits.
  auto saving = app.runtime().spawn_blocking(std::move(save));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  auto const path = saved->string();
  info(fmt::format("[browser] screenshot saved: {} ({} bytes)", path, png->size()));
  std::string_view bytes(reinterpret_cast<char const*>(png->data()), png->size());
  co_return BrowserScreenshot{.path = path, .data_base64 = text::base64_encode(bytes)};
}

boost::asio::awaitable<std::expected<void, std::string>> BrowserManager::extract_page(framework::AppHandle app,
                                                                                      std::string tab_id,
                                                                                      std::string op_id) {
  auto lookup = find_webview(app, tab_id);
  auto webview = co_await std::move(lookup);
  if (!webview) co_return std::unexpected(webview.error());
  {
    // The operation is opened before the script runs, so that the first frame already finds it.
    // The block ends the lock before the script is handed over, because the frames take the same
    // mutex.
    std::lock_guard lock(collector_mutex_);
    collector_.begin(op_id, tab_id);
  }
  // The id goes in as a JSON string literal: whatever it holds, it stays a string.
  auto const script = "window.__quillopExtractPage && window.__quillopExtractPage(" +
                      boost::json::serialize(boost::json::value(op_id)) + ")";
  // Success means only that the script was handed over; the page's content arrives later, frame by
  // frame. On a page that does not define the function, the "&&" makes the script do nothing, and
  // the result is still success.
  if (auto handed = (*webview)->evaluate_script(script); !handed)
    co_return std::unexpected("extract trigger failed: " + handed.error());
  co_return std::expected<void, std::string>();
}

// Called from the engine's navigation callback, which cannot await, hence a plain mutex instead of
// the registry lock. Frame handling, including what it emits, runs with the mutex held.
void BrowserManager::page_context_frame(EmitEvent const& emit, std::string_view url) {
  std::lock_guard lock(collector_mutex_);
  handle_page_context_frame(collector_, emit, url);
}

// Returns copies, so the caller can read them without the lock; they may be out of date as soon as
// it is released.
boost::asio::awaitable<std::vector<BrowserSession>> BrowserManager::sessions() {
  auto guard = co_await registry_lock_.lock();
  std::vector<BrowserSession> out;
  for (auto const& [tab_id, session] : sessions_) out.push_back(session);
  co_return out;
}

// Takes the manager as a shared pointer by value: the coroutine owns it, so it cannot be destroyed
// while close_all is suspended and still using its members.
boost::asio::awaitable<void> close_all_browsers(framework::AppHandle app, std::shared_ptr<BrowserManager> manager) {
  auto work = manager->close_all(std::move(app));
  co_await std::move(work);
}

}  // namespace quillop::browser
