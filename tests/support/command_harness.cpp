/*
 * Builds an application on the caller's runtime and sends commands through the framework's
 * dispatcher, waiting for each answer. The private `answer` does the dispatching and the waiting,
 * and the public calls turn its result into a JSON value, the bridge's line or raw bytes. The
 * overloads that take a list first look the command up by name.
 */
#include "support/command_harness.hpp"

#include "framework/bridge.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quillop::test_support {

CommandHarness::CommandHarness(runtime::Runtime& runtime) {
  framework::Builder builder;
  auto built = builder.build({.package = {"Quillop", "1", "test"}, .bridge_folder = {}, .log_folder = {}, .runtime = &runtime});
  if (!built) std::abort();
  app_ = std::move(*built);
}

CommandHarness::~CommandHarness() = default;

framework::AppHandle CommandHarness::app() const { return app_->handle(); }

framework::Answer CommandHarness::answer(framework::Command const& command, framework::Payload payload, std::string name) {
  // Shared with the resolver, so an answer that arrives after the timeout still finds a living
  // promise although this call has returned.
  auto answered = std::make_shared<std::promise<framework::Answer>>();
  auto future = answered->get_future();
  framework::Invocation invocation{name.empty() ? std::string(command.name) : std::move(name), std::move(payload),
                                   framework::Resolver([answered](framework::Answer answer) { answered->set_value(std::move(answer)); }),
                                   "main"};
  framework::dispatch(command, app(), invocation);
  // ADD_FAILURE marks the test as failed without leaving the function, so the caller still gets an
  // answer to work with.
  if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << command.name << " gave no answer";
    return framework::Answer{.ok = false, .value = "no answer"};
  }
  return future.get();
}

framework::CommandResult CommandHarness::call(framework::Command const& command, framework::Payload payload, std::string name) {
  auto answer = this->answer(command, std::move(payload), std::move(name));
  // For a failed command `value` holds the error, which may be any JSON value; `error_text` turns
  // it into a string.
  if (!answer.ok) return std::unexpected(std::move(answer.value));
  if (answer.text) {
    // Written text must read back as one JSON value; what the bridge sends is checked here.
    boost::system::error_code error;
    auto value = boost::json::parse(answer.text->text(), error);
    if (error) {
      ADD_FAILURE() << command.name << " answered text that is not JSON: " << error.message();
      return std::unexpected(boost::json::value("text that is not JSON"));
    }
    return value;
  }
  return std::move(answer.value);
}

std::string CommandHarness::call_line(framework::Command const& command, framework::Payload payload) {
  // Skips the parsing done in `call`, so written text reaches the frame as the command gave it.
  return framework::answer_frame("1", answer(command, std::move(payload), {}));
}

framework::CommandResult CommandHarness::call(std::span<framework::Command const> commands, std::string_view name,
                                              framework::Payload payload) {
  for (auto const& command : commands)
    if (command.name == name) return call(command, std::move(payload));
  // An unknown name is an ordinary error result, not a test failure, so a test can check for it.
  return framework::command_error("no command " + std::string(name));
}

framework::CommandBytesResult CommandHarness::call_bytes(std::span<framework::Command const> commands,
                                                        std::string_view name, framework::Payload payload) {
  for (auto const& command : commands) {
    if (command.name != name) continue;
    auto answer = this->answer(command, std::move(payload), {});
    if (!answer.ok) return std::unexpected(std::move(answer.value));
    if (!answer.bytes) return std::unexpected(boost::json::value("answered JSON, not bytes"));
    return std::move(*answer.bytes);
  }
  return std::unexpected(boost::json::value("no command " + std::string(name)));
}

std::string error_text(framework::CommandBytesResult const& result) {
  if (result) return {};
  // A string is returned bare, since serializing it would add quotes and escapes. A successful
  // result gives an empty text.
  if (auto const* text = result.error().if_string()) return std::string(*text);
  return boost::json::serialize(result.error());
}

std::string error_text(framework::CommandResult const& result) {
  if (result) return {};
  if (auto const* text = result.error().if_string()) return std::string(*text);
  return boost::json::serialize(result.error());
}

}  // namespace quillop::test_support
