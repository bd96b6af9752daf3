#pragma once

// An application without a main loop, to call commands through the one dispatcher as the
// bridge does: main-thread bodies run inside the call, the others on the runtime.

#include "framework/app.hpp"
#include "framework/command.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::test_support {

class CommandHarness {
 public:
  // `runtime` runs the tasks and blocking bodies; it must outlive the harness.
  explicit CommandHarness(runtime::Runtime& runtime);
  ~CommandHarness();
  CommandHarness(CommandHarness const&) = delete;
  CommandHarness& operator=(CommandHarness const&) = delete;

  framework::AppHandle app() const;

  // Dispatches `command` under the name `name` (its own when empty) and waits for the answer;
  // a command that gives none within a minute fails the test with an error answer. An answer
  // of written JSON text comes back read as a value (text that does not read fails the test).
  framework::CommandResult call(framework::Command const& command, framework::Payload payload, std::string name = {});
  // The line the bridge writes for the answer, the request's id being 1: to compare answers
  // byte for byte, whichever form (a value, written text) the command gave.
  std::string call_line(framework::Command const& command, framework::Payload payload);
  // The command of that name in `commands`, or the error "no command <name>".
  framework::CommandResult call(std::span<framework::Command const> commands, std::string_view name,
                                framework::Payload payload);
  // For a command that answers raw bytes: its bytes, or its error (also the error "answered
  // JSON, not bytes" for a JSON answer).
  framework::CommandBytesResult call_bytes(std::span<framework::Command const> commands, std::string_view name,
                                           framework::Payload payload);

 private:
  framework::Answer answer(framework::Command const& command, framework::Payload payload, std::string name);

  std::unique_ptr<framework::App> app_;
};

// The text of a command's error value: the string itself, or the value's JSON.
std::string error_text(framework::CommandResult const& result);
std::string error_text(framework::CommandBytesResult const& result);

}  // namespace quillop::test_support
