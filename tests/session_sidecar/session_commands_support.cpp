/*
 * Builds the registry records, command context and protection checks that session command tests
 * run on. A harness owns the runtime and services, and both `call` overloads block until the
 * command has its result. The protection stub replaces process-wide hooks, so two stubs alive at
 * once would overwrite each other.
 */
#include "session_sidecar/session_commands_support.hpp"

#include "session_sidecar/session_protection.hpp"

#include <cstdlib>

namespace quillop::session_sidecar::testing {

sidecar::SessionSidecar session_record(std::string const& id, uint16_t port,
                              std::initializer_list<sidecar::SidecarOwner> owners, sidecar::SidecarState state) {
  sidecar::SessionSidecar sidecar(id, "/agents/" + id, test_support::sleeper_child(), port);
  sidecar.owners.insert(owners.begin(), owners.end());
  sidecar.state = state;
  return sidecar;
}

// The generation is recorded before the insert, under one lock, so the record goes in at the
// generation the registry holds for that id.
void register_session(sidecar::SidecarRegistry& registry, std::string const& id, uint64_t generation,
                      sidecar::SessionSidecar record) {
  std::lock_guard lock(registry.mutex);
  registry.manager.generations[id] = generation;
  registry.manager.insert_sidecar_at_generation(id, generation, std::move(record));
}

SessionHarness::SessionHarness(std::shared_ptr<sidecar::SidecarHost> host, HarnessOptions options)
    : sidecars(std::make_shared<sidecar::SidecarServices>(
          runtime, http, *options.clock, options.timings, std::move(host),
          options.registry ? options.registry : sidecar::create_sidecar_state())),
      state(std::make_shared<SessionState>(options.session_timings)),
      context(sidecars, state) {}

// The state is stopped before the registry mutex is taken, and the sidecars are stopped while the
// runtime member still exists.
SessionHarness::~SessionHarness() {
  state->stop();
  std::lock_guard guard(context.registry->mutex);
  context.registry->manager.stop_all();
}

session_sidecar::SessionCommandResult SessionHarness::call(session_sidecar::SyncSessionCommand command, boost::json::object args,
                                          std::string name) {
  // The payload is a local that outlives the command, which runs to its end inside this call.
  framework::Payload payload = boost::json::value(std::move(args));
  framework::CommandArgs decoder(name, payload);
  return command(context, decoder);
}

session_sidecar::SessionCommandResult SessionHarness::call(session_sidecar::AsyncSessionCommand command, boost::json::object args,
                                          std::string name) {
  // The arguments move into the call object, so the coroutine owns them while it is suspended.
  session_sidecar::SessionCall call{context, std::move(name), boost::json::value(std::move(args))};
  return runtime.block_on(command(std::move(call)));
}

ProtectionStub::ProtectionStub() {
  // Each check captures its own shared pointer, so one still running when the stub goes keeps its
  // state alive.
  auto state = state_;
  session_sidecar::session_protection::set_persistent_task_check(
      [state](std::string session_id) -> boost::asio::awaitable<bool> {
        std::lock_guard lock(state->mutex);
        ++state->task_checks;
        co_return state->tasks.contains(session_id);
      });
  session_sidecar::session_protection::set_goal_protection_check(
      [state](std::string session_id) -> boost::asio::awaitable<std::expected<bool, std::string>> {
        // No `co_await` follows the lock, so the mutex is not held across a suspension. The count
        // rises before the error is looked at, so failed checks are counted too.
        std::lock_guard lock(state->mutex);
        ++state->goal_checks;
        if (state->goal_error) co_return std::unexpected(*state->goal_error);
        co_return state->goals.contains(session_id);
      });
}

ProtectionStub::~ProtectionStub() {
  session_sidecar::session_protection::set_persistent_task_check({});
  session_sidecar::session_protection::set_goal_protection_check({});
}

void ProtectionStub::protect_by_task(std::string session_id) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.insert(std::move(session_id));
}

void ProtectionStub::protect_by_goal(std::string session_id) {
  std::lock_guard lock(state_->mutex);
  state_->goals.insert(std::move(session_id));
}

void ProtectionStub::fail_goals(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->goal_error = std::move(error);
}

size_t ProtectionStub::task_checks() const {
  std::lock_guard lock(state_->mutex);
  return state_->task_checks;
}

size_t ProtectionStub::goal_checks() const {
  std::lock_guard lock(state_->mutex);
  return state_->goal_checks;
}

}  // namespace quillop::session_sidecar::testing
