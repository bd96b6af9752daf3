/*
 * Makes the script that gives a page its IPC object and translates between the page's JSON texts
 * and the backend's types. A call posted by the script goes through `read_page_message`, which
 * checks the document, then the token, then the shape; its answer goes back through `page_reply`.
 * Events take the other way: `event_delivery_script` calls the `__dispatch` which the script
 * installed. The token given to `page_ipc_script` must be the one `read_page_message` compares
 * with, or the page's calls are refused. No state is kept here between calls.
 */
#include "framework/page_ipc.hpp"

#include "framework/app_pages.hpp"
#include "text/base64.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::framework {
namespace {

// The early return also covers a second run in one document, so the first object keeps its
// listeners. `listen` posts nothing: listeners live in the page, and `dispatch` picks them by
// event name. Bytes become text 0x8000 at a time, because `apply` with too many arguments exceeds
// the engine's limit. A listener's exception is thrown again from a timer, so the other listeners
// still run. The keys `ok`, `error`, `bytes` and `value` must match those `page_reply` writes.
constexpr std::string_view script_template = R"JS((function () {
  "use strict";
  if (window.top !== window || window.location.protocol !== "quillop-app:" || window.__QUILLOP_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.quillop;
  if (!handler) return;
  var LABEL = __QUILLOP_LABEL__;
  var TOKEN = __QUILLOP_TOKEN__;
  // Taken now, before the page's own code could replace them.
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify, parse = JSON.parse, encode = window.btoa, decode = window.atob;
  var listeners = new Map();
  var nextListener = 1;

  function toBase64(bytes) {
    var text = "";
    for (var at = 0; at < bytes.length; at += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    return encode(text);
  }

  function fromBase64(text) {
    var raw = decode(text);
    var bytes = new Uint8Array(raw.length);
    for (var at = 0; at < raw.length; at++) bytes[at] = raw.charCodeAt(at);
    return bytes;
  }

  function send(message) {
    message.token = TOKEN;
    return post(stringify(message)).then(function (reply) {
      var answer = parse(reply);
      if (!answer.ok) throw answer.error;
      return answer.bytes !== undefined ? fromBase64(answer.bytes) : answer.value;
    });
  }

  function invoke(command, args) {
    var message = { kind: "invoke", cmd: String(command) };
    if (ArrayBuffer.isView(args)) message.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else if (args instanceof ArrayBuffer) message.bytes = toBase64(new Uint8Array(args));
    else message.args = args === undefined ? {} : args;
    return send(message);
  }

  function emit(event, payload) {
    return send({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload });
  }

  function listen(event, callback) {
    var id = nextListener++;
    listeners.set(id, { event: String(event), callback: callback });
    return Promise.resolve(function unlisten() { listeners.delete(id); });
  }

  function dispatch(events) {
    for (var i = 0; i < events.length; i++) {
      var item = events[i];
      listeners.forEach(function (listener) {
        if (listener.event !== item.event) return;
        try { listener.callback({ event: item.event, payload: item.payload }); } catch (error) {
          setTimeout(function () { throw error; });
        }
      });
    }
  }

  Object.defineProperty(window, "__QUILLOP_IPC__", {
    value: Object.freeze({ windowLabel: LABEL, invoke: invoke, listen: listen, emit: emit, __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// Replaces the first occurrence alone; a text without the placeholder stays as it is.
void replace_first(std::string& text, std::string_view placeholder, std::string const& literal) {
  auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), literal);
}

std::string refusal(std::string_view url) { return fmt::format("IPC is not allowed from {}", origin_of(url)); }

}  // namespace

std::string page_ipc_script(std::string_view window_label, std::string_view token) {
  std::string script(script_template);
  // Serializing as JSON adds the quotes and escapes, since the placeholders stand unquoted in the
  // template: the label `main` gives `var LABEL = "main";`.
  replace_first(script, "__QUILLOP_LABEL__", boost::json::serialize(boost::json::value(window_label)));
  replace_first(script, "__QUILLOP_TOKEN__", boost::json::serialize(boost::json::value(token)));
  return script;
}

std::string new_page_token() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // A short result is carried on from: after 10 bytes the next call asks for 6 more at offset 10.
  while (filled < bytes.size()) {
    auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // getrandom blocks until the pool is ready and only fails on a signal: try again.
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string text;
  // Padded to two digits, so the byte 5 gives `05` and the text has 32 characters whatever the
  // bytes are.
  for (auto byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  // `about:blank` gives `about`; a text without any colon comes back whole, because `substr` takes
  // `npos` as "to the end".
  if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find(':')));
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

std::expected<PageMessage, std::string> read_page_message(std::string_view text, std::string_view top_document_url,
                                                          std::string_view token) {
  // The application's own origin followed by a path, compared in place (g++ 12 at -O2 warns
  // falsely on a `std::string + "/"` built for it).
  if (!top_document_url.starts_with(app_page_origin) || !top_document_url.substr(app_page_origin.size()).starts_with('/'))
    return std::unexpected(refusal(top_document_url));
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  // Unreadable JSON, a value that is no object and a missing token all end as a null `given`, and
  // so in the same refusal as a wrong token.
  auto const* message = ec ? nullptr : value.if_object();
  auto const* given = message ? message->if_contains("token") : nullptr;
  // A sender without the token is not the page's own script (a frame, a forged post).
  if (!given || !given->is_string() || given->as_string() != token) return std::unexpected(refusal(top_document_url));
  auto const* kind = message->if_contains("kind");
  if (!kind || !kind->is_string()) return std::unexpected(std::string("the message has no `kind`"));
  PageMessage out;
  if (kind->as_string() == "invoke") {
    auto const* command = message->if_contains("cmd");
    if (!command || !command->is_string()) return std::unexpected(std::string("the message has no `cmd`"));
    out.kind = PageMessage::Kind::invoke;
    out.name = std::string(command->as_string());
    // `bytes` wins when a message carries both `bytes` and `args`.
    if (auto const* bytes = message->if_contains("bytes")) {
      if (!bytes->is_string()) return std::unexpected(std::string("`bytes` must be base64 text"));
      auto decoded = text::base64_decode(bytes->as_string());
      if (!decoded) return std::unexpected(decoded.error());
      out.payload = RawBytes(decoded->begin(), decoded->end());
    } else {
      // Missing arguments become an empty object, as in the script's `invoke`; an explicit null
      // stays null.
      auto const* args = message->if_contains("args");
      out.payload = args ? *args : boost::json::value(boost::json::object());
    }
    return out;
  }
  if (kind->as_string() == "emit") {
    auto const* event = message->if_contains("event");
    if (!event || !event->is_string()) return std::unexpected(std::string("the message has no `event`"));
    out.kind = PageMessage::Kind::emit;
    out.name = std::string(event->as_string());
    auto const* payload = message->if_contains("payload");
    out.payload = payload ? *payload : boost::json::value(nullptr);
    return out;
  }
  return std::unexpected(fmt::format("unknown message kind `{}`", std::string_view(kind->as_string())));
}

std::string page_reply(Answer const& answer) {
  // A failed answer never takes this path, even if it has a text. For the text `[1]` the reserve
  // is 19 + 3 + 1 = 23 characters, the last one for the closing brace.
  if (answer.ok && answer.text) {
    // Our writer's text is one whole JSON value: it goes in unread, as on the bridge.
    constexpr std::string_view head = R"({"ok":true,"value":)";
    auto const text = answer.text->text();
    std::string reply;
    reply.reserve(head.size() + text.size() + 1);
    reply.append(head).append(text).push_back('}');
    return reply;
  }
  boost::json::object reply;
  reply["ok"] = answer.ok;
  if (!answer.ok) {
    reply["error"] = answer.value;
  } else if (answer.bytes) {
    // The view reads the answer's bytes in place, which holds because `answer` outlives the call.
    std::string_view raw(reinterpret_cast<char const*>(answer.bytes->data()), answer.bytes->size());
    reply["bytes"] = text::base64_encode(raw);
  } else {
    reply["value"] = answer.value;
  }
  return boost::json::serialize(reply);
}

std::string event_delivery_script(std::vector<EmittedEvent> const& events) {
  boost::json::array list;
  for (auto const& event : events) list.push_back(boost::json::object{{"event", event.name}, {"payload", event.payload}});
  // The guard makes this a no-op in a document where the script installed nothing; the events are
  // then dropped there, not kept for later.
  return fmt::format("window.__QUILLOP_IPC__ && window.__QUILLOP_IPC__.__dispatch({});", boost::json::serialize(list));
}

}  // namespace quillop::framework
