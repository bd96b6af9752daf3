/*
 * Turns one create request into a stored cron task and then starts it. The order matters: a loop
 * schedule is refused while the body is still whole, the body is then consumed into a config, and
 * only after that is the manager obtained. Creating and starting are separate steps, so a failed
 * start leaves the created task in place and its id is reported with the error.
 */
#include "control_plane/cron_create_routes.hpp"

#include "cron_task/manager.hpp"
#include "log/logger.hpp"
#include "time/uuid.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

constexpr std::uint32_t kDefaultIntervalMinutes = 30;
constexpr std::uint32_t kScheduledIntervalMinutes = 60;
constexpr std::uint32_t kLeastIntervalMinutes = 5;

// The schedule outranks `interval_minutes`, and the floor applies last: an "every" schedule of 3
// minutes gives 5, an "at" schedule sent with an interval of 10 gives 60, and a request with
// neither gives 30. Only the interval is raised; the schedule itself keeps its 3 minutes.
std::uint32_t interval_of(CreateCronRequest const& request) {
  std::uint32_t minutes = request.interval_minutes.value_or(kDefaultIntervalMinutes);
  if (request.schedule) {
    if (auto const* every = std::get_if<cron_task::EverySchedule>(&*request.schedule))
      minutes = every->minutes;
    else
      minutes = kScheduledIntervalMinutes;
  }
  return std::max(minutes, kLeastIntervalMinutes);
}

}  // namespace

cron_task::CronTaskConfig cron_config_from_request(CreateCronRequest request,
                                                   std::string session_id) {
  cron_task::CronTaskConfig config;
  // Must come before `request.schedule` is moved out further down, because the interval is derived
  // from it.
  config.interval_minutes = interval_of(request);
  config.workspace_path = std::move(request.workspace_path);
  config.session_id = std::move(session_id);
  config.prompt = std::move(request.message);
  config.notify_enabled = true;
  // Any other value, a misspelt one included, falls to a new session and is not refused here.
  config.run_mode = request.session_target == "single_session" ? cron_task::RunMode::single_session
                                                               : cron_task::RunMode::new_session;
  config.end_conditions = cron_task::EndConditions{};
  config.permission_mode = request.permission_mode.value_or("");
  config.model = std::move(request.model);
  config.provider_env = std::move(request.provider_env);
  config.provider_id = std::move(request.provider_id);
  config.provider_intent =
      request.provider_intent.value_or(cron_task::ProviderIntent::follow_agent);
  config.runtime = std::move(request.runtime);
  config.runtime_config = std::move(request.runtime_config);
  config.schedule = std::move(request.schedule);
  config.name = std::move(request.name);
  return config;
}

boost::asio::awaitable<api::Answer> create_cron_handler(CronRouteContext const& context,
                                                        api::Request request) {
  auto body = api::read_json_body<CreateCronRequest>(request);
  if (!body) co_return std::move(body).error();
  if (body->schedule && std::holds_alternative<cron_task::LoopSchedule>(*body->schedule))
    co_return cron_refusal("Loop scheduling is retired; create a Session Goal for persistent work");

  auto config = cron_config_from_request(std::move(*body), time::Uuid::random_v4().to_string());
  auto* manager = co_await cron_manager(context);
  if (manager == nullptr) co_return cron_refusal(kTaskStoreNotInitialized);
  auto created = co_await manager->create_task(std::move(config));
  if (!created) co_return cron_refusal(created.error());
  std::string const id = created->id;

  auto started = co_await manager->start_task(id);
  if (!started) {
    log::unified_log(log::LogLevel::warn, "[management-api] Created task " + id +
                                              " but failed to start: " + started.error());
    co_return api::json_answer(boost::json::object{
        {"error", "Task was created but could not be scheduled: " + started.error()},
        {"ok", false},
        {"taskId", id}});
  }

  // The start has already succeeded, so this lookup only adds information: a task that is gone or
  // has no due time gives null, not a refusal. The status "running" is a fixed text and is not
  // read back.
  boost::json::value next = nullptr;
  if (auto current = co_await manager->get_task(id); current && current->next_execution_at)
    next = boost::json::value(*current->next_execution_at);
  co_return cron_success(boost::json::object{
      {"nextExecutionAt", std::move(next)}, {"status", "running"}, {"taskId", id}});
}

}  // namespace quillop::control_plane
