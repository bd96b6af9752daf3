/*
 * Turns a JSON page operation into a PageOp and carries it out on a webview. read_page_op settles
 * the name and its datum first, so run_page_op can switch on the kind and use the zoom or find
 * member without asking whether it was given. History and find operations travel as scripts
 * through eval_in_page, while reload and zoom call the webview directly. Hard reload, stop,
 * inspector and host focus drop their failures, so success there means only that the attempt was
 * made.
 */
#include "browser/chrome.hpp"

#include "json/error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quillop::browser::chrome {

// The record is built on the first call and shared afterwards. All four members are required, so
// the defaults in FindRequest do not stand in for absent JSON keys.
json::Record<FindRequest> const& json_record(std::type_identity<FindRequest>) {
  static auto const record = json::Record<FindRequest>("FindRequest")
                                 .required("rid", &FindRequest::rid)
                                 .required("query", &FindRequest::query)
                                 .required("forward", &FindRequest::forward)
                                 .required("reset", &FindRequest::reset);
  return record;
}

namespace {

// The order must match PageOp::Kind, because a name's index is cast to the enumerator: "setZoom"
// is at index 5 and set_zoom has the value 5. A new operation goes at the same position in both.
constexpr std::array<std::string_view, 10> kNames = {"back",   "forward", "reload",    "hardReload",   "stop",
                                                     "setZoom", "find",    "findClear", "openDevtools", "focusHost"};

std::string render(json::Error const& error) { return error.render(json::Rendering::message_only); }

}  // namespace

std::expected<PageOp, std::string> read_page_op(boost::json::value const& value) {
  std::string name;
  boost::json::value const* data = nullptr;
  if (value.is_string()) {
    name = value.as_string();
  } else if (value.is_object() && value.as_object().size() == 1) {
    auto const& member = *value.as_object().begin();
    name = member.key();
    // Points into the caller's value, which must stay alive while the datum is read.
    data = &member.value();
  } else {
    return std::unexpected(std::string("invalid type: expected a page operation name or an object with one key"));
  }
  auto found = std::find(kNames.begin(), kNames.end(), name);
  if (found == kNames.end())
    return std::unexpected(render(json::unknown_variant(name, json::names_list(kNames.data(), kNames.size()))));
  PageOp op;
  op.kind = static_cast<PageOp::Kind>(found - kNames.begin());
  bool const needs_data = op.kind == PageOp::Kind::set_zoom || op.kind == PageOp::Kind::find;
  if (!needs_data) {
    // {"reload":null} is accepted like "reload", while {"reload":1} is refused.
    if (data && !data->is_null()) return std::unexpected(fmt::format("invalid type: expected unit variant `{}`", name));
    return op;
  }
  if (!data) return std::unexpected(fmt::format("invalid type: unit variant, expected newtype variant `{}`", name));
  if (op.kind == PageOp::Kind::set_zoom) {
    auto zoom = json::from_value<double>(*data);
    if (!zoom) return std::unexpected(render(zoom.error()));
    op.zoom = *zoom;
    return op;
  }
  auto find = json::from_value<FindRequest>(*data);
  if (!find) return std::unexpected(render(find.error()));
  op.find = std::move(*find);
  return op;
}

std::string find_script(FindRequest const& request) {
  // Doubled braces are fmt's escape for literal ones. With rid 7, query a"b, forward true and
  // reset false, the call reads window.__quillopFind({"f":true,"q":"a\"b","r":7,"rs":false}).
  return fmt::format("window.__quillopFind({{\"f\":{},\"q\":{},\"r\":{},\"rs\":{}}})", request.forward,
                     boost::json::serialize(boost::json::value(request.query)), request.rid, request.reset);
}

std::expected<void, std::string> eval_in_page(framework::Webview& webview, std::string script, std::string_view label) {
  if (auto handed = webview.evaluate_script(std::move(script)); !handed)
    return std::unexpected(fmt::format("{} failed: {}", label, handed.error()));
  return {};
}

void run_native_op(framework::AppHandle const& app, std::string const& label, NativeOp op) {
  auto webview = app.webview(label);
  // A pane that is gone by now makes the operation a silent no-op.
  if (!webview) return;
  if (op == NativeOp::hard_reload) (void)webview->reload_bypassing_cache();
  else (void)webview->stop_loading();
}

void focus_main_webview(framework::AppHandle const& app) {
  if (auto window = app.window("main")) (void)window->set_focus();
}

std::expected<void, std::string> run_page_op(framework::AppHandle const& app, framework::Webview& webview,
                                             PageOp const& op) {
  switch (op.kind) {
    case PageOp::Kind::back: return eval_in_page(webview, "window.history.back()", "Go back");
    case PageOp::Kind::forward: return eval_in_page(webview, "window.history.forward()", "Go forward");
    case PageOp::Kind::reload:
      if (auto done = webview.reload(); !done) return std::unexpected("Reload failed: " + done.error());
      return {};
    case PageOp::Kind::hard_reload: run_native_op(app, webview.label(), NativeOp::hard_reload); return {};
    case PageOp::Kind::stop: run_native_op(app, webview.label(), NativeOp::stop); return {};
    case PageOp::Kind::set_zoom: {
      // A request for 0.1 becomes 0.25 and one for 8 becomes 5.
      auto const factor = std::clamp(op.zoom, 0.25, 5.0);
      if (auto done = webview.set_zoom(factor); !done) return std::unexpected("Set zoom failed: " + done.error());
      return {};
    }
    case PageOp::Kind::find: return eval_in_page(webview, find_script(op.find), "Find");
    case PageOp::Kind::find_clear:
      // The && test keeps the script from throwing on a page where the function is not defined.
      return eval_in_page(webview, "window.__quillopFindClear && window.__quillopFindClear();", "Find clear");
    case PageOp::Kind::open_devtools: (void)webview.open_inspector(); return {};
    case PageOp::Kind::focus_host: focus_main_webview(app); return {};
  }
  // Every case above returns, so this is reached only by a kind outside the enumeration.
  return {};
}

}  // namespace quillop::browser::chrome
