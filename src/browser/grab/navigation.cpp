#include "browser/grab/navigation.hpp"

#include "browser/grab/clamp.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <optional>
#include <string>

namespace quillop::browser_grab::navigation {
namespace {

namespace json = boost::json;

void warn(std::string text) {
  log::unified_log(log::LogLevel::warn, std::move(text));
}

// The form-decoded value of the first pair whose decoded key is `key`. Form decoding reads the
// percent-decoded bytes as UTF-8, each ill-formed run one U+FFFD: the value goes into an
// event as text, and bytes that are not UTF-8 would make that event unreadable to every
// listener.
std::optional<std::string> query_value(boost::urls::url_view const& url, std::string_view key) {
  for (auto const& param : url.params())
    if (param.key == key)
      return param.has_value ? text::decode_utf8_lossy(param.value) : std::string();
  return std::nullopt;
}

}  // namespace

bool handle_grab_navigation(browser::PaneChannel const& pane, std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->scheme() != "quillop-internal" || !parsed->has_authority()) return false;
  auto const host = parsed->encoded_host();
  bool const result = host == "grab-result";
  if (!result && host != "grab-cancel") return false;
  // As written in the address: the sender keeps to the event-name alphabet.
  std::string op_id;
  auto segments = parsed->encoded_segments();
  if (!segments.empty()) op_id = std::string(*segments.begin());

  if (!result) {
    auto reason = query_value(*parsed, "reason");
    pane.emit("browser:grab-cancel:" + pane.tab_id,
              json::value(json::string(reason ? *reason : std::string("user"))));
    return true;
  }
  auto const data = query_value(*parsed, "d").value_or(std::string());
  // Our strict reader refuses a number beyond the double range: the generic parser makes it
  // infinite, and infinity written into the event is not JSON.
  auto value = quillop::json::parse(data);
  if (!value) {
    warn(fmt::format("[browser] grab-result parse failed for tab {}: {}", pane.tab_id,
                     value.error().render(quillop::json::Rendering::with_position)));
    return true;
  }
  auto clamped = clamp::clamp_grab_payload(*value);
  if (!clamped) {
    warn(fmt::format("[browser] grab-result rejected (invalid shape) for tab {}", pane.tab_id));
    pane.emit("browser:grab-cancel:" + pane.tab_id, json::value("injection-failed"));
    return true;
  }
  json::object event;
  event["opId"] = json::string(op_id);
  event["payload"] = std::move(*clamped);
  pane.emit("browser:grab-result:" + pane.tab_id, std::move(event));
  return true;
}

void notify_navigation_cancelled(browser::PaneChannel const& pane) {
  pane.emit("browser:grab-cancel:" + pane.tab_id, json::value("navigation"));
}

}  // namespace quillop::browser_grab::navigation
