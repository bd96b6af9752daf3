#pragma once

// The page's side of IPC, without the toolkit: the first page-start script of every window,
// which installs `window.__QUILLOP_IPC__` (`windowLabel`, `invoke`, `listen`, `emit`) in the
// application's own top documents, and the decisions the backend takes on what a page posts.
//
// A page posts one JSON text per call to the webview's message handler and gets one JSON text
// back. Only an application page (`quillop-app://localhost/`, the top document) that carries
// the run's token is heard; every other sender gets "IPC is not allowed from <origin>". The
// caller is always the webview's own label, never anything the message says.

#include "framework/events.hpp"
#include "framework/ipc.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::framework {

// The script, with the label and the token written in. The token stays inside the script's
// closure: the page's own code cannot read it.
std::string page_ipc_script(std::string_view window_label, std::string_view token);

// A fresh random token for one run (32 hex digits).
std::string new_page_token();

struct PageMessage {
  enum class Kind { invoke, emit };
  Kind kind = Kind::invoke;
  // The command (invoke) or the event name (emit).
  std::string name;
  // invoke: the arguments or the raw bytes; emit: the event's payload as a JSON value.
  Payload payload;
};

// The origin of `url` ("scheme://host[:port]"), or the URL itself when it has no host.
std::string origin_of(std::string_view url);

// Reads what a page posted while `top_document_url` was loaded in its webview.
std::expected<PageMessage, std::string> read_page_message(std::string_view text, std::string_view top_document_url,
                                                          std::string_view token);

// The reply text for an answer: {"ok":true,"value":…}, {"ok":true,"bytes":"<base64>"} or
// {"ok":false,"error":…}; the script turns it back into a value, a Uint8Array or a rejection.
std::string page_reply(Answer const& answer);

// The one evaluation that hands `events`, in order, to the page's listeners.
std::string event_delivery_script(std::vector<EmittedEvent> const& events);

}  // namespace quillop::framework
