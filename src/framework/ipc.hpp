#pragma once

// One call from the interface to the native side: the command name, its payload, and the
// resolver through which exactly one answer goes back. The answer may come from any
// thread, now or later.

#include "json/written_json.hpp"

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillop::framework {

class AppHandle;

// A JSON value (normally an object of arguments) or a raw byte body.
using RawBytes = std::vector<unsigned char>;
using Payload = std::variant<boost::json::value, RawBytes>;

// The answer of one call: a JSON value for a resolved call, or the error value for a
// rejected one. A call resolved with raw bytes (a file's content) carries them in `bytes`
// and a null `value`; the bridge sends them base64-encoded. A call resolved with JSON text
// the program's writer produced (a long listing) carries it in `text` and a null `value`;
// the bridge sends the text as it is, unread.
struct Answer {
  bool ok = true;
  boost::json::value value;
  std::optional<RawBytes> bytes = std::nullopt;
  std::optional<quillop::json::WrittenJson> text = std::nullopt;
};

// One-shot: the first `resolve` or `reject` is delivered, later ones are dropped. Copies
// share the one shot. A resolver dropped unanswered rejects with "command dropped its
// answer" so that no caller waits forever.
class Resolver {
 public:
  using Deliver = std::function<void(Answer)>;

  explicit Resolver(Deliver deliver);

  void resolve(boost::json::value result) const;
  // Resolves with a binary answer.
  void resolve_bytes(RawBytes bytes) const;
  // Resolves with written JSON text.
  void resolve_text(quillop::json::WrittenJson text) const;
  void reject(boost::json::value error) const;
  void answer(Answer answer) const;

 private:
  struct Shot;
  std::shared_ptr<Shot> shot_;
};

struct Invocation {
  std::string command;
  Payload payload;
  Resolver resolver;
  // The label of the calling window ("main" for the bridge's clients).
  std::string window_label;
};

// Returns true when the command is known (its answer then goes through the resolver);
// false makes the framework answer "Command <name> not found".
// Called on the main thread with the application's handle.
using InvokeHandler = std::function<bool(AppHandle const&, Invocation&)>;

// Called on the thread a call arrives on (the bridge's reader), before the call goes to the
// main loop: true when it has answered the call there (a command that runs in place), false
// to let the call go on to the main loop. Never sees a `__shell.` control. A plain function,
// so that it holds nothing of the application.
using InPlaceHandler = bool (*)(AppHandle const&, Invocation&);

}  // namespace quillop::framework
