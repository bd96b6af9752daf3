/*
 * Answers the commands that begin with `__shell.`: some report windows, webviews, the tray and
 * recorded requests, others set off what a user or the engine would. `handle_shell_control` strips
 * the prefix, picks a branch by the rest of the name, reads the arguments through `CommandArgs`
 * and answers through the invocation's resolver. Two branches, `uri_request` and `eval`, leave the
 * answer to a callback. The returned bool says whether the command was taken, not whether it
 * succeeded. The functions above it turn records into JSON and arguments into a request; what they
 * report lives behind the `AppHandle`.
 */
#include "framework/shell_controls.hpp"

#include "framework/app_badge.hpp"
#include "framework/command_args.hpp"
#include "framework/recorded_plugins.hpp"
#include "framework/webview_records.hpp"
#include "text/base64.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework {
namespace {

constexpr std::string_view prefix = "__shell.";

// No colour gives an empty array, not null; a colour gives four numbers in the order red, green,
// blue, alpha.
boost::json::array color_json(std::optional<Color> const& color) {
  if (!color) return {};
  return {color->red, color->green, color->blue, color->alpha};
}

// Whole logical pixels read as integers.
boost::json::value pixels(double value) {
  // 800.0 is written as 800, while 800.5 stays a floating-point number. The value must fit into
  // `std::int64_t`, because casting a larger double is undefined.
  if (value == static_cast<double>(static_cast<std::int64_t>(value))) return static_cast<std::int64_t>(value);
  return value;
}

boost::json::object size_json(LogicalSize size) { return {{"width", pixels(size.width)}, {"height", pixels(size.height)}}; }

boost::json::value windows_json(AppHandle const& app) {
  boost::json::array out;
  for (auto const& window : app.windows()) {
    auto const& attributes = window->attributes();
    // Read once per window, so the size, visibility, focus and position in one entry come from the
    // same reading.
    auto state = window->state();
    boost::json::object entry;
    entry["label"] = attributes.label;
    entry["title"] = attributes.title;
    entry["url"] = attributes.url;
    entry["innerSize"] = size_json(state.inner_size);
    entry["minInnerSize"] = attributes.min_inner_size ? boost::json::value(size_json(*attributes.min_inner_size)) : nullptr;
    entry["resizable"] = attributes.resizable;
    entry["fullscreen"] = attributes.fullscreen;
    entry["decorations"] = attributes.decorations;
    entry["centered"] = attributes.centered;
    entry["visible"] = state.visible;
    entry["focused"] = state.focused;
    entry["backgroundColor"] = color_json(state.background_color);
    entry["webviewBackgroundColor"] = color_json(state.webview_background_color);
    boost::json::array scripts;
    for (auto const& script : attributes.page_start_scripts) scripts.emplace_back(script);
    entry["pageStartScripts"] = std::move(scripts);
    entry["pageLoads"] = state.page_loads;
    entry["appearance"] = state.appearance == Appearance::dark ? "dark" : "light";
    // Null means that no position is known, which a reader can tell from a window at 0, 0. These
    // numbers go out as they are, whereas `position` below passes through `pixels`.
    entry["outerPosition"] = state.outer_position
                                 ? boost::json::value(boost::json::object{{"x", state.outer_position->x}, {"y", state.outer_position->y}})
                                 : boost::json::value(nullptr);
    entry["scaleFactor"] = state.scale_factor;
    entry["position"] = state.position ? boost::json::value(boost::json::object{{"x", pixels(state.position->x)},
                                                                                  {"y", pixels(state.position->y)}})
                                       : boost::json::value(nullptr);
    entry["alwaysOnTop"] = attributes.always_on_top;
    entry["transparent"] = attributes.transparent;
    entry["shadow"] = attributes.shadow;
    entry["focusOnShow"] = attributes.focus_on_show;
    entry["badgeLabel"] = state.badge_label ? boost::json::value(*state.badge_label) : boost::json::value(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

// The tray record: its menu's items (ids, texts, check marks) and the text beside the icon.
boost::json::value tray_json(AppHandle const& app) {
  auto menu = app.tray_menu();
  // Without a tray menu the whole answer is null. A menu without a tray record still gives an
  // object, with 0 icon bytes and 0 icon applications. A missing title becomes an empty text here,
  // while the `badge` control reports it as null.
  if (!menu) return nullptr;
  auto title = app.tray_title();
  auto tray = app.tray_record();
  return boost::json::object{{"items", menu->to_json()},
                             {"title", title ? *title : std::string()},
                             {"iconBytes", tray ? tray->attributes.icon_png.size() : 0},
                             {"iconIsTemplate", tray && tray->attributes.icon_is_template},
                             {"iconApplications", tray ? tray->icon_applications : 0}};
}

// The request a `__shell.uri_request` describes, or the reason it describes none.
std::expected<UriSchemeRequest, std::string> uri_request_from(Invocation const& invocation) {
  // `url` is the one required argument. `method` and `headers` are looked up in the payload
  // directly, because they may be absent or null; the method then stays GET and the header list
  // empty.
  CommandArgs args(invocation.command, invocation.payload);
  auto url = args.required<std::string>("url");
  if (!url) return std::unexpected(url.error());
  UriSchemeRequest request;
  request.method = "GET";
  request.url = std::move(*url);
  request.webview_label = invocation.window_label;
  auto const* payload = std::get_if<boost::json::value>(&invocation.payload);
  auto const* object = payload && payload->is_object() ? &payload->as_object() : nullptr;
  if (auto const* method = object ? object->if_contains("method") : nullptr; method && !method->is_null()) {
    if (!method->is_string()) return std::unexpected(std::string("`method` must be a text"));
    request.method = std::string(method->as_string());
  }
  if (auto const* headers = object ? object->if_contains("headers") : nullptr; headers && !headers->is_null()) {
    auto const* list = headers->if_array();
    if (!list) return std::unexpected(std::string("`headers` must be an array of [name, value] pairs"));
    for (auto const& pair : *list) {
      auto const* entry = pair.if_array();
      // `[["Accept","text/html"]]` passes; an entry with one or three elements, or with a number
      // as its value, refuses the whole request instead of being skipped. Repeated names are kept,
      // in the order given.
      if (!entry || entry->size() != 2 || !(*entry)[0].is_string() || !(*entry)[1].is_string())
        return std::unexpected(std::string("`headers` must be an array of [name, value] pairs"));
      request.headers.emplace_back(std::string((*entry)[0].as_string()), std::string((*entry)[1].as_string()));
    }
  }
  return request;
}

boost::json::value uri_response_json(UriSchemeResponse const& response) {
  boost::json::array headers;
  for (auto const& [name, value] : response.headers) headers.push_back(boost::json::array{name, value});
  // A body can hold any bytes, which a JSON text cannot, so it travels as base64. The view only
  // borrows the response's bytes for the encoding.
  std::string_view body(reinterpret_cast<char const*>(response.body.data()), response.body.size());
  return boost::json::object{{"status", response.status}, {"headers", std::move(headers)}, {"body", text::base64_encode(body)}};
}

}  // namespace

// Looks at the prefix alone: an unknown name such as `__shell.nothing` is true here, although
// `handle_shell_control` returns false for it.
bool is_shell_control(std::string_view command) { return command.starts_with(prefix); }

bool handle_shell_control(AppHandle const& app, Invocation& invocation) {
  std::string_view command = invocation.command;
  if (!command.starts_with(prefix)) return false;
  auto const& resolver = invocation.resolver;
  // `command` and `control` are views into `invocation.command`, so that string must not be moved
  // or changed while the branches below compare them.
  auto control = command.substr(prefix.size());
  // Rejects and returns true, since a refused command has still been taken. It captures the
  // resolver by reference and so must not be used in a callback that can outlive this call.
  auto refuse = [&](std::string const& reason) {
    resolver.reject(boost::json::value(reason));
    return true;
  };

  if (control == "windows") {
    resolver.resolve(windows_json(app));
  } else if (control == "window_close") {
    auto label = CommandArgs(invocation.command, invocation.payload).required<std::string>("label");
    if (!label) return refuse(label.error());
    // Looked up first, so that an unknown label is answered with a reason. The later null answer
    // says that closing was requested, not that the window is gone.
    if (!app.window(*label)) return refuse(fmt::format("no window labelled `{}`", *label));
    app.request_window_close(*label);
    resolver.resolve(nullptr);
  } else if (control == "window_open") {
    auto label = CommandArgs(invocation.command, invocation.payload).required<std::string>("label");
    if (!label) return refuse(label.error());
    WindowAttributes attributes;
    attributes.label = *label;
    // The label doubles as the title; the other attributes keep their defaults.
    attributes.title = *label;
    auto built = app.create_window(std::move(attributes));
    if (!built) return refuse(built.error());
    resolver.resolve(nullptr);
  } else if (control == "window_focus") {
    CommandArgs args(invocation.command, invocation.payload);
    auto label = args.required<std::string>("label");
    if (!label) return refuse(label.error());
    auto focused = args.required<bool>("focused");
    if (!focused) return refuse(focused.error());
    if (!app.window(*label)) return refuse(fmt::format("no window labelled `{}`", *label));
    app.report_window_focus(*label, *focused);
    resolver.resolve(nullptr);
  } else if (control == "window_geometry") {
    CommandArgs args(invocation.command, invocation.payload);
    auto label = args.required<std::string>("label");
    if (!label) return refuse(label.error());
    auto x = args.required<std::int32_t>("x");
    if (!x) return refuse(x.error());
    auto y = args.required<std::int32_t>("y");
    if (!y) return refuse(y.error());
    auto scale = args.required<double>("scale");
    if (!scale) return refuse(scale.error());
    // Written as a negation so that NaN is refused too: `NaN <= 0` is false and would let it
    // through.
    if (!(*scale > 0)) return refuse("`scale` must be greater than 0");
    auto window = app.window(*label);
    if (!window) return refuse(fmt::format("no window labelled `{}`", *label));
    window->mirror_geometry({*x, *y}, *scale);
    resolver.resolve(nullptr);
  } else if (control == "tray") {
    resolver.resolve(tray_json(app));
  } else if (control == "tray_click") {
    auto id = CommandArgs(invocation.command, invocation.payload).required<std::string>("id");
    if (!id) return refuse(id.error());
    auto menu = app.tray_menu();
    if (!menu) return refuse("there is no tray");
    // The id is checked before the choice is made, so a misspelt one is rejected with its name
    // instead of being answered with null like a success.
    if (!menu->find(*id)) return refuse(fmt::format("the tray menu has no item `{}`", *id));
    app.choose_tray_item(*id);
    resolver.resolve(nullptr);
  } else if (control == "menu_click") {
    auto id = CommandArgs(invocation.command, invocation.payload).required<std::string>("id");
    if (!id) return refuse(id.error());
    auto menu = app.menu();
    // A missing menu and a missing item give the same reason here, unlike in `tray_click`.
    if (!menu || !menu->find(*id)) return refuse(fmt::format("the application menu has no item `{}`", *id));
    app.choose_menu_item(*id);
    resolver.resolve(nullptr);
  } else if (control == "listen_emit") {
    auto event = CommandArgs(invocation.command, invocation.payload).required<std::string>("event");
    if (!event) return refuse(event.error());
    // The event's payload is optional and stays null when the arguments do not name one.
    boost::json::value payload = nullptr;
    if (auto const* args = std::get_if<boost::json::value>(&invocation.payload); args && args->is_object())
      if (auto const* given = args->as_object().if_contains("payload")) payload = *given;
    auto listeners = app.events().deliver_from_interface(*event, payload);
    resolver.resolve(boost::json::object{{"listeners", listeners}});
  } else if (control == "notifications") {
    auto notifications = app.try_state<Notifications>();
    // Without the plugin the answer is an empty array, the same as when nothing has been recorded
    // yet.
    resolver.resolve(notifications ? boost::json::value(notifications->to_json()) : boost::json::array());
  } else if (control == "badge") {
    auto badge = app.try_state<AppBadge>();
    // `count` is null both without a badge object and with one that has no count; `changes` is
    // likewise an empty array when there is no badge object.
    auto count = badge ? badge->count() : std::nullopt;
    auto title = app.tray_title();
    resolver.resolve(boost::json::object{{"count", count ? boost::json::value(*count) : nullptr},
                                         {"trayTitle", title ? boost::json::value(*title) : nullptr},
                                         {"changes", badge ? badge->record().to_json() : boost::json::array()}});
  } else if (control == "uri_request") {
    auto request = uri_request_from(invocation);
    if (!request) return refuse(request.error());
    // Copied because the request is moved into the call below, while the refusal still has to name
    // the URL.
    auto url = request->url;
    // Captures the resolver by value, as the response may arrive after this function has returned
    // and the invocation is gone.
    auto respond = [resolver](UriSchemeResponse response) { resolver.resolve(uri_response_json(response)); };
    // On false the refusal is the answer, so a handler that returns false must not also call
    // `respond`; a command is to be answered once.
    if (!app.handle_uri_scheme_request(std::move(*request), std::move(respond)))
      return refuse(fmt::format("no URI scheme is registered for `{}`", url));
  } else if (control == "eval") {
    CommandArgs args(invocation.command, invocation.payload);
    auto label = args.required<std::string>("label");
    if (!label) return refuse(label.error());
    auto script = args.required<std::string>("script");
    if (!script) return refuse(script.error());
    // Nothing is answered in this branch itself: the callback resolves with the script's value or
    // rejects with its error, and holds its own copy of the resolver for that.
    app.evaluate_script(std::move(*label), std::move(*script),
                        [resolver](std::expected<boost::json::value, std::string> result) {
                          if (result) resolver.resolve(std::move(*result));
                          else resolver.reject(boost::json::value(result.error()));
                        });
  } else if (control == "global_shortcut_press") {
    auto accelerator = CommandArgs(invocation.command, invocation.payload).required<std::string>("accelerator");
    if (!accelerator) return refuse(accelerator.error());
    auto shortcut = app.try_state<GlobalShortcut>();
    if (!shortcut) return refuse("the application has no global-shortcut plugin");
    // `press` runs the shortcut's handler on this thread for both phases, so the null answer
    // follows after the handler has finished.
    if (auto pressed = shortcut->press(*accelerator); !pressed) return refuse(pressed.error());
    resolver.resolve(nullptr);
  } else if (control == "webviews") {
    resolver.resolve(webviews_json(app));
  } else if (control == "webview_navigate" || control == "webview_page_load" || control == "webview_new_window") {
    // The engine's calls of a child webview's hooks, as a windowing backend makes them.
    CommandArgs args(invocation.command, invocation.payload);
    auto label = args.required<std::string>("label");
    if (!label) return refuse(label.error());
    auto url = args.required<std::string>("url");
    if (!url) return refuse(url.error());
    auto webview = app.webview(*label);
    if (!webview) return refuse(fmt::format("no webview labelled `{}`", *label));
    auto const& attributes = webview->attributes();
    if (control == "webview_navigate") {
      // A webview without the hook allows every URL. The branch only reports the verdict and
      // starts no navigation itself.
      bool const allowed = !attributes.on_navigation || attributes.on_navigation(*url);
      resolver.resolve(boost::json::value(allowed ? "allow" : "block"));
    } else if (control == "webview_page_load") {
      auto stage = args.required<std::string>("stage");
      if (!stage) return refuse(stage.error());
      // Checked before anything is recorded or called, so a misspelt stage leaves the webview
      // untouched.
      if (*stage != "started" && *stage != "finished")
        return refuse(fmt::format("the stage `{}` is neither `started` nor `finished`", *stage));
      // Only `finished` is recorded, and before the hook runs, so a hook that reads the record
      // finds this load already in it.
      if (*stage == "finished") webview->record_page_load();
      if (attributes.on_page_load)
        attributes.on_page_load(*label, *stage == "started" ? PageLoadStage::started : PageLoadStage::finished, *url);
      resolver.resolve(nullptr);
    } else {
      // Without the hook the request has no effect and is still answered with null.
      if (attributes.on_new_window) attributes.on_new_window(*url);
      resolver.resolve(nullptr);
    }
  } else if (control == "quit") {
    // Answered first: the exit closes the bridge, and the answer must be queued before that.
    resolver.resolve(nullptr);
    app.request_exit(0);
  } else {
    // The resolver has not been used on this path, so the answer to an unknown name is left to the
    // caller.
    return false;
  }
  return true;
}

}  // namespace quillop::framework
