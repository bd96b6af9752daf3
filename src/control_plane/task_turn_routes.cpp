#include "control_plane/task_turn_routes.hpp"

#include "control_plane/identity.hpp"
#include "task_scheduler/controller.hpp"
#include "text/white_space.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

bool registered_and_current(sidecar::SidecarRegistry& registry, std::string const& session_id,
                            std::uint64_t generation) {
  std::lock_guard lock(registry.mutex);
  return registry.manager.is_live(session_id, generation);
}

}  // namespace

boost::asio::awaitable<api::Answer> task_turn_authorize_handler(TaskRouteContext const& context,
                                                                api::Request request) {
  auto body = api::read_json_body<TaskTurnAuthorizeRequest>(request);
  if (!body) co_return std::move(body).error();
  std::string task_id(text::trim(body->task_id));
  std::string queue_id(text::trim(body->queue_id));
  std::string session_id(text::trim(body->session_id));
  // The fields come before the header: a blank request is told what it lacks first.
  if (task_id.empty() || queue_id.empty() || session_id.empty())
    co_return task_coded_refusal("invalid_request", "taskId, queueId, and sessionId are required");

  auto generation = request_sidecar_generation(request);
  if (!generation) co_return api::json_answer(refusal_body(generation.error()));
  auto registry = context.sidecars != nullptr ? context.sidecars->get() : nullptr;
  if (!registry) co_return api::json_answer(refusal_body(IdentityRefusal::management_unavailable));
  if (!registered_and_current(*registry, session_id, *generation))
    co_return task_coded_refusal("stale_sidecar", "Task dispatch came from a stale Sidecar");

  // Without a scheduler no run holds a slot.
  bool authorized = false;
  if (context.scheduler)
    authorized =
        co_await context.scheduler->authorize_dispatch(std::move(task_id), std::move(queue_id));
  if (!authorized)
    co_return task_coded_refusal("task_dispatch_canceled",
                                 "Task execution was canceled before dispatch");
  co_return task_success();
}

}  // namespace quillop::control_plane
