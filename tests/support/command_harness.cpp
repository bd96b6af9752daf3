#include "support/command_harness.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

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

framework::CommandResult CommandHarness::call(framework::Command const& command, framework::Payload payload, std::string name) {
  auto answered = std::make_shared<std::promise<framework::Answer>>();
  auto future = answered->get_future();
  framework::Invocation invocation{name.empty() ? std::string(command.name) : std::move(name), std::move(payload),
                                   framework::Resolver([answered](framework::Answer answer) { answered->set_value(std::move(answer)); }),
                                   "main"};
  framework::dispatch(command, app(), invocation);
  if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << command.name << " gave no answer";
    return framework::command_error("no answer");
  }
  auto answer = future.get();
  if (!answer.ok) return std::unexpected(std::move(answer.value));
  return std::move(answer.value);
}

framework::CommandResult CommandHarness::call(std::span<framework::Command const> commands, std::string_view name,
                                              framework::Payload payload) {
  for (auto const& command : commands)
    if (command.name == name) return call(command, std::move(payload));
  return framework::command_error("no command " + std::string(name));
}

std::string error_text(framework::CommandResult const& result) {
  if (result) return {};
  if (auto const* text = result.error().if_string()) return std::string(*text);
  return boost::json::serialize(result.error());
}

}  // namespace quillop::test_support
