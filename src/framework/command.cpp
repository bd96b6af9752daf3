/*
 * Carries one IPC invocation to the code of its command and answers through the invocation's
 * resolver. `dispatch` first registers the call with `RunningCommands`, then runs it on the
 * calling thread, as a coroutine on the runtime, or as a blocking job that a coroutine awaits. The
 * registration travels with the work as an `Entry` whose destruction ends it, so the registry's
 * count follows what is still running. Closing the registry refuses later calls and raises the
 * cancel flag of those already registered. `CommandTable` joins the command lists and finds a
 * command by name.
 */
#include "framework/command.hpp"

#include "log/logger.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include <fmt/format.h>

namespace quillop::framework {
namespace {

// An error the command returns is passed on as its own JSON value and not logged; a thrown
// exception goes through `reject_failure` instead.
void answer(Resolver const& resolver, CommandResult result) {
  if (result) resolver.resolve(std::move(*result));
  else resolver.reject(std::move(result.error()));
}

void answer_bytes(Resolver const& resolver, CommandBytesResult result) {
  if (result) resolver.resolve_bytes(std::move(*result));
  else resolver.reject(std::move(result.error()));
}

void answer_text(Resolver const& resolver, CommandTextResult result) {
  if (result) resolver.resolve_text(std::move(*result));
  else resolver.reject(std::move(result.error()));
}

// Rethrows to learn the type: a `std::runtime_error("no file")` from command `x` gives "command x
// failed: no file", while something not derived from `std::exception` gives only "command x
// failed".
std::string failure_text(std::string_view command, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (std::exception const& error) {
    return fmt::format("command {} failed: {}", command, error.what());
  } catch (...) {
    return fmt::format("command {} failed", command);
  }
}

void reject_failure(Resolver const& resolver, std::string_view command, std::exception_ptr failure) {
  auto text = failure_text(command, failure);
  log::unified_log(log::LogLevel::error, fmt::format("[App] {}", text));
  resolver.reject(boost::json::value(text));
}

// Takes its parameters by value because the coroutine can still be running after `dispatch` has
// returned. `entry` is only held: it keeps the command registered until the coroutine's frame is
// destroyed.
boost::asio::awaitable<void> run_task(CommandTask task, CommandCall call, Resolver resolver, [[maybe_unused]] RunningCommands::Entry entry) {
  // Copied before `call` is moved away, since the failure text needs the name afterwards.
  std::string command = call.command;
  std::exception_ptr failure;
  try {
    // Called inside the `try`, so a task that throws before it yields anything to await is also
    // answered with a rejection.
    auto work = task(std::move(call));
    answer(resolver, co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reject_failure(resolver, command, failure);
}

boost::asio::awaitable<void> run_bytes_task(CommandBytesTask task, CommandCall call, Resolver resolver,
                                            [[maybe_unused]] RunningCommands::Entry entry) {
  std::string command = call.command;
  std::exception_ptr failure;
  try {
    auto work = task(std::move(call));
    answer_bytes(resolver, co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reject_failure(resolver, command, failure);
}

boost::asio::awaitable<void> run_text_task(CommandTextTask task, CommandCall call, Resolver resolver,
                                           [[maybe_unused]] RunningCommands::Entry entry) {
  std::string command = call.command;
  std::exception_ptr failure;
  try {
    auto work = task(std::move(call));
    answer_text(resolver, co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reject_failure(resolver, command, failure);
}

// The entry goes with the blocking job, not the coroutine that awaits it: the body counts as
// running until it has returned, even when the runtime's stop has ended the awaiting task.
boost::asio::awaitable<void> run_on_blocking_pool(CommandBody body, CommandCall call, Resolver resolver,
                                                  RunningCommands::Entry entry) {
  std::string command = call.command;
  runtime::Runtime& runtime = call.app.runtime();
  std::exception_ptr failure;
  try {
    // The job's closure and this coroutine share the entry, and the last of them to let go ends
    // the registration. The moved-from `entry` parameter then has nothing to erase.
    auto held = std::make_shared<RunningCommands::Entry>(std::move(entry));
    auto work = runtime.spawn_blocking([body, call = std::move(call), held] { return body(call); });
    answer(resolver, co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reject_failure(resolver, command, failure);
}

boost::asio::awaitable<void> run_bytes_on_blocking_pool(CommandBytesBody body, CommandCall call, Resolver resolver,
                                                        RunningCommands::Entry entry) {
  std::string command = call.command;
  runtime::Runtime& runtime = call.app.runtime();
  std::exception_ptr failure;
  try {
    auto held = std::make_shared<RunningCommands::Entry>(std::move(entry));
    auto work = runtime.spawn_blocking([body, call = std::move(call), held] { return body(call); });
    answer_bytes(resolver, co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reject_failure(resolver, command, failure);
}

}  // namespace

// The state is shared with the entries, so one that outlives this object can still lock the mutex
// and erase itself.
RunningCommands::RunningCommands() : state_(std::make_shared<State>()) {}

RunningCommands::Entry::~Entry() {
  if (!state_) return;  // moved from
  std::lock_guard lock(state_->mutex);
  state_->bodies.erase(id_);
}

// Checking `closed` and adding the flag under one lock leaves no gap: a call either registers
// before `cancel_all` and gets its flag raised, or comes after it and gets nothing.
std::optional<RunningCommands::Entry> RunningCommands::enter() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Ids count up and are not reused, so an entry's destructor erases its own registration and no
  // later one.
  auto id = state_->next_id++;
  state_->bodies.emplace(id, flag);
  return Entry(state_, id, std::move(flag));
}

// Raises the flags without waiting for the bodies: each has to notice its flag and return. The
// result is how many were still registered at that moment; a second call flags and counts those
// that remain.
std::size_t RunningCommands::cancel_all() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  for (auto& [id, flag] : state_->bodies) {
    flag->store(true);
    flag->notify_all();  // a body may wait on its flag
  }
  return state_->bodies.size();
}

std::size_t RunningCommands::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->bodies.size();
}

bool RunningCommands::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

CommandResult command_error(std::string_view text) { return std::unexpected(boost::json::value(text)); }

CommandResult to_command_result(std::expected<boost::json::value, std::string> result) {
  if (!result) return command_error(result.error());
  return std::move(*result);
}

// Consumes the invocation's payload, so an invocation can be dispatched once.
void dispatch(Command const& command, AppHandle const& app, Invocation& invocation) {
  auto entry = app.running_commands().enter();
  if (!entry) {
    invocation.resolver.reject(boost::json::value(kQuittingText));
    return;
  }
  // The flag is taken here, before `entry` is moved into a coroutine. Only the payload is moved
  // out of the invocation, as the rejections below still need its command name and resolver.
  CommandCall call{app, invocation.command, std::move(invocation.payload), entry->flag(), invocation.window_label};
  switch (command.runs) {
    // Both cases run the body on the calling thread; no switch to the main thread happens here, so
    // the caller has to be on the right one. `entry` stays local and is released on return.
    case CommandRuns::main_thread:
    case CommandRuns::in_place:
      try {
        answer(invocation.resolver, command.body(call));
      } catch (...) {
        reject_failure(invocation.resolver, invocation.command, std::current_exception());
      }
      return;
    case CommandRuns::in_place_or_runtime_task:
      // The main loop is left to the task: the attempt may read a file.
      if (!app.is_main_thread()) {
        try {
          // A text attempt, when set, is the only one tried. An attempt that yields nothing leads
          // on to the task, which is why `call` is passed without being moved.
          if (command.text_attempt) {
            if (auto answered = command.text_attempt(call)) {
              answer_text(invocation.resolver, std::move(*answered));
              return;
            }
          } else if (auto answered = command.attempt(call)) {
            answer(invocation.resolver, std::move(*answered));
            return;
          }
        } catch (...) {
          // A throwing attempt is final; the command is not tried again as a task.
          reject_failure(invocation.resolver, invocation.command, std::current_exception());
          return;
        }
      }
      [[fallthrough]];  // to its task, which has neither a bytes nor a text form
    case CommandRuns::runtime_task:
      // The first form that is set wins: bytes, then text, then the plain task.
      if (command.bytes_task) {
        app.runtime().spawn(run_bytes_task(command.bytes_task, std::move(call), invocation.resolver, std::move(*entry)));
        return;
      }
      if (command.text_task) {
        app.runtime().spawn(run_text_task(command.text_task, std::move(call), invocation.resolver, std::move(*entry)));
        return;
      }
      app.runtime().spawn(run_task(command.task, std::move(call), invocation.resolver, std::move(*entry)));
      return;
    case CommandRuns::blocking_pool:
      if (command.bytes_body) {
        app.runtime().spawn(
            run_bytes_on_blocking_pool(command.bytes_body, std::move(call), invocation.resolver, std::move(*entry)));
        return;
      }
      app.runtime().spawn(run_on_blocking_pool(command.body, std::move(call), invocation.resolver, std::move(*entry)));
      return;
  }
}

CommandTable::CommandTable(std::initializer_list<std::span<Command const>> lists) {
  for (auto const& list : lists) commands_.insert(commands_.end(), list.begin(), list.end());
  by_name_.reserve(commands_.size());
  // The index is built once `commands_` is complete. `try_emplace` keeps the first of equal names:
  // with a, b, a the name a stays at 0 and the entry at 2 cannot be found.
  for (std::size_t i = 0; i < commands_.size(); ++i) by_name_.try_emplace(commands_[i].name, i);
}

// The constructor accepts duplicates silently, so they surface only when this is called. It stops
// at the first repeat: a, b, b, a reports b.
std::expected<void, std::string> CommandTable::check_unique() const {
  std::set<std::string_view> seen;
  for (auto const& command : commands_)
    if (!seen.insert(command.name).second) return std::unexpected(fmt::format("duplicate IPC command {}", command.name));
  return {};
}

// Gives null for an unknown name. The pointer leads into the table's own vector and must not be
// used after the table is gone.
Command const* CommandTable::find(std::string_view name) const {
  auto const found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : &commands_[found->second];
}

}  // namespace quillop::framework
