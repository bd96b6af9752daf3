/*
 * Answers the browser pane commands that arrive over IPC. Most bodies read their arguments, await
 * the BrowserManager and give an Answer; run supplies them with the manager and the arguments and
 * converts that Answer into a CommandResult. The two grab commands and the window capture take the
 * CommandCall themselves and do without the manager, so they build their own errors. kCommands
 * binds the command names to these functions, and commands() exposes that table.
 */
#include "browser/commands.hpp"

#include "base/try.hpp"
#include "browser/chrome.hpp"
#include "browser/manager.hpp"
#include "browser/scripts.hpp"
#include "browser/snapshot.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "text/base64.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>

namespace quillop::browser {
namespace {

using framework::as_runtime_task;

using Answer = std::expected<boost::json::value, std::string>;
using Body = boost::asio::awaitable<Answer> (*)(framework::AppHandle app, BrowserManager& manager,
                                                framework::CommandArgs const& args);

// A step that yields nothing answers null.
Answer done(std::expected<void, std::string> result) {
  // The error text passes through unchanged, so the wording chosen by the manager or by
  // run_page_op is what the caller receives.
  if (!result) return std::unexpected(result.error());
  return nullptr;
}

std::expected<PaneBounds, std::string> bounds_of(framework::CommandArgs const& args) {
  // The macro names its temporary after the line number, so two uses in one scope must stand on
  // separate lines. The first argument that cannot be read ends the function, in the order x, y,
  // width, height.
  QUILLOP_TRY(auto x, args.required<double>("x"));
  QUILLOP_TRY(auto y, args.required<double>("y"));
  QUILLOP_TRY(auto width, args.required<double>("width"));
  QUILLOP_TRY(auto height, args.required<double>("height"));
  return PaneBounds{x, y, width, height};
}

boost::asio::awaitable<Answer> create(framework::AppHandle app, BrowserManager& manager,
                                      framework::CommandArgs const& args) {
  // Arguments are read before the manager is called, so a bad one is reported without any pane
  // work having begun.
  QUILLOP_CO_TRY(auto tab, args.required<std::string>("tabId"));
  QUILLOP_CO_TRY(auto url, args.required<std::string>("url"));
  QUILLOP_CO_TRY(auto bounds, bounds_of(args));
  auto work = manager.create(std::move(app), std::move(tab), std::move(url), bounds);
  // An Asio awaitable is move-only, which is why tasks held in a local are awaited through
  // std::move.
  auto result = co_await std::move(work);
  co_return done(std::move(result));
}

// Waits for the manager to finish, then answers null. The one error this body returns itself is
// for an unreadable tabId.
boost::asio::awaitable<Answer> close(framework::AppHandle app, BrowserManager& manager,
                                     framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto tab, args.required<std::string>("tabId"));
  auto work = manager.close(std::move(app), std::move(tab));
  co_await std::move(work);
  co_return nullptr;
}

boost::asio::awaitable<Answer> navigate(framework::AppHandle app, BrowserManager& manager,
                                        framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto tab, args.required<std::string>("tabId"));
  QUILLOP_CO_TRY(auto url, args.required<std::string>("url"));
  // The tab and url strings are moved out here and must not be used after this call.
  auto work = manager.navigate(std::move(app), std::move(tab), std::move(url));
  auto result = co_await std::move(work);
  co_return done(std::move(result));
}

// Needs the tab alone; bounds arrive through create and resize, not here.
boost::asio::awaitable<Answer> show(framework::AppHandle app, BrowserManager& manager,
                                    framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto tab, args.required<std::string>("tabId"));
  auto work = manager.show(std::move(app), std::move(tab));
  auto result = co_await std::move(work);
  co_return done(std::move(result));
}

boost::asio::awaitable<Answer> hide(framework::AppHandle app, BrowserManager& manager,
                                    framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto tab, args.required<std::string>("tabId"));
  auto work = manager.hide(std::move(app), std::move(tab));
  // Waiting here means the null answer goes out after the manager's hide has completed, not when
  // it was requested.
  auto result = co_await std::move(work);
  co_return done(std::move(result));
}

boost::asio::awaitable<Answer> resize(framework::AppHandle app, BrowserManager& manager,
                                      framework::CommandArgs const& args) {
  // The tab is read before the bounds, so a call lacking both reports tabId.
  QUILLOP_CO_TRY(auto tab, args.required<std::string>("tabId"));
  QUILLOP_CO_TRY(auto bounds, bounds_of(args));
  auto work = manager.resize(std::move(app), std::move(tab), bounds);
  auto result = co_await std::move(work);
  co_return done(std::move(result));
}

boost::asio::awaitable<Answer> page_op(framework::AppHandle app, BrowserManager& manager,
                                       framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto tab, args.required<std::string>("tabId"));
  QUILLOP_CO_TRY(auto value, args.required<boost::json::value>("op"));
  // The operation is parsed before the pane is looked up, so a malformed one gets the same error
  // whether or not the pane exists. It is fetched as raw JSON because read_page_op accepts both a
  // string and a one-key object, and its message then gets the command's "invalid args" prefix.
  auto op = chrome::read_page_op(value);
  if (!op) co_return std::unexpected(fmt::format("invalid args `op` for command `cmd_browser_page_op`: {}", op.error()));
  // The app handle is not moved here, unlike in the other bodies, because run_page_op needs it
  // below.
  auto lookup = manager.find_webview(app, std::move(tab));
  auto webview = co_await std::move(lookup);
  if (!webview) co_return std::unexpected(webview.error());
  // The first star opens the expected, the second reaches the webview it holds. The local keeps
  // that holder alive throughout the call.
  auto outcome = chrome::run_page_op(app, **webview, *op);
  co_return done(std::move(outcome));
}

boost::asio::awaitable<Answer> screenshot(framework::AppHandle app, BrowserManager& manager,
                                          framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto tab, args.required<std::string>("tabId"));
  std::optional<std::filesystem::path> folder;
  // Without a data folder the optional stays empty and the screenshot is still requested; the
  // manager receives the empty optional and decides what follows.
  if (auto data = identity::quillop_data_dir()) folder = *data / "browser-screenshots";
  auto work = manager.screenshot(std::move(app), std::move(tab), std::move(folder));
  QUILLOP_CO_TRY(auto shot, co_await std::move(work));
  co_return boost::json::object{{"path", shot.path}, {"dataBase64", shot.data_base64}};
}

boost::asio::awaitable<Answer> extract_page(framework::AppHandle app, BrowserManager& manager,
                                            framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto tab, args.required<std::string>("tabId"));
  QUILLOP_CO_TRY(auto op_id, args.required<std::string>("opId"));
  // Success answers null, so the extracted content is not part of this command's reply; opId goes
  // along to the manager.
  auto work = manager.extract_page(std::move(app), std::move(tab), std::move(op_id));
  auto result = co_await std::move(work);
  co_return done(std::move(result));
}

// The grab commands look the pane up among the application's webviews, not in the registry,
// and only hand the script over: its result is not awaited.
boost::asio::awaitable<framework::CommandResult> grab_start(framework::CommandCall call) {
  auto const args = call.args();
  // These commands are registered without run, so argument errors are turned into command errors
  // by hand instead of through QUILLOP_CO_TRY.
  auto tab = args.required<std::string>("tabId");
  if (!tab) co_return framework::command_error(tab.error());
  auto op_id = args.required<std::string>("opId");
  if (!op_id) co_return framework::command_error(op_id.error());
  // pane_label turns the tab id into the webview's label, the key for the application's lookup.
  auto webview = call.app.webview(pane_label(*tab));
  if (!webview) co_return framework::command_error("No browser for tab " + *tab);
  if (auto handed = webview->evaluate_script(scripts::grab_script(*op_id)); !handed)
    co_return framework::command_error("Grab arm failed: " + handed.error());
  // Logged only once the script was accepted; a refused one has already returned its error above.
  log::unified_log(log::LogLevel::info, fmt::format("[browser] grab armed for tab {} op={}", *tab, *op_id));
  co_return boost::json::value(nullptr);
}

boost::asio::awaitable<framework::CommandResult> grab_stop(framework::CommandCall call) {
  auto const args = call.args();
  auto tab = args.required<std::string>("tabId");
  if (!tab) co_return framework::command_error(tab.error());
  auto webview = call.app.webview(pane_label(*tab));
  if (!webview) co_return framework::command_error("No browser for tab " + *tab);
  // The teardown script takes no opId, so stopping is addressed to the tab and not to one
  // particular grab.
  if (auto handed = webview->evaluate_script(std::string(scripts::grab_teardown())); !handed)
    co_return framework::command_error("Grab teardown failed: " + handed.error());
  log::unified_log(log::LogLevel::info, fmt::format("[browser] grab torn down for tab {}", *tab));
  co_return boost::json::value(nullptr);
}

// The body is a template argument, so each instance is a distinct function with the plain
// CommandCall signature that the table needs, with no captured state.
template <Body body>
boost::asio::awaitable<framework::CommandResult> run(framework::CommandCall call) {
  auto manager = call.app.try_state<BrowserManager>();
  // Checked before the dereference below: without a managed BrowserManager the command answers an
  // error.
  if (!manager) co_return framework::command_error("browser panes are not available");
  auto const args = call.args();
  // This only creates the suspended coroutine, which starts at the co_await. It holds references
  // to the manager and to args, so args must be a local of this frame and not a temporary.
  auto work = body(call.app, *manager, args);
  auto answer = co_await std::move(work);
  co_return framework::to_command_result(std::move(answer));
}

// The main window's picture for the feedback form; its failures are plain JSON strings.
boost::asio::awaitable<framework::CommandResult> capture_window_png(framework::CommandCall call) {
  // Tested ahead of the capture so that a missing window gets its own message, not the capture's
  // error text.
  if (!call.app.window("main")) co_return framework::command_error("主窗口 webview 不可用，无法截图");
  auto work = browser_snapshot::capture_png(call.app, "main");
  auto captured = co_await std::move(work);
  if (!captured) co_return framework::command_error("截图失败：" + captured.error());
  // An empty picture would encode to an empty string and look like success, so it is reported as a
  // failure.
  if (captured->empty()) co_return framework::command_error("截图返回空数据");
  // Views the captured bytes without copying them; captured must outlive the encoding.
  std::string_view bytes(reinterpret_cast<char const*>(captured->data()), captured->size());
  co_return boost::json::value(text::base64_encode(bytes));
}

// The array's type is deduced from its entries, so each must have the same type. A new pane
// command needs a body wrapped in run and an entry here.
constexpr std::array kCommands = {
    as_runtime_task("cmd_browser_create", &run<&create>),
    as_runtime_task("cmd_browser_close", &run<&close>),
    as_runtime_task("cmd_browser_navigate", &run<&navigate>),
    as_runtime_task("cmd_browser_show", &run<&show>),
    as_runtime_task("cmd_browser_hide", &run<&hide>),
    as_runtime_task("cmd_browser_resize", &run<&resize>),
    as_runtime_task("cmd_browser_page_op", &run<&page_op>),
    as_runtime_task("cmd_browser_screenshot", &run<&screenshot>),
    as_runtime_task("cmd_browser_extract_page", &run<&extract_page>),
    as_runtime_task("cmd_browser_grab_start", &grab_start),
    as_runtime_task("cmd_browser_grab_stop", &grab_stop),
    as_runtime_task("cmd_quillop_capture_window_png", &capture_window_png),
};

}  // namespace

// The span refers to a static table and stays valid for the life of the program.
std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::browser
