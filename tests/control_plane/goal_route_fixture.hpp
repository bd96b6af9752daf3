#pragma once
// The goal route tests' fixture: a goal manager on a scratch store (see the session goal
// fixture), the application handle set, the sidecar registry published, and the goal route
// context over both; helpers to build requests, read answers, give goals turns and put
// waiting timer tasks in the manager's maps.
#include "control_plane/goal_route_frame.hpp"

#include "net/management_api/exchange.hpp"
#include "session_goal/goal_fixture.hpp"
#include "support/fake_origin.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillop::control_plane::testing {

namespace api = net::management_api;

inline constexpr std::uint64_t kGeneration = 7;

// An active goal as creation leaves it apart from its status, in workspace "/work/<session>".
inline session_goal::SessionGoal sample_goal(std::string id, std::string session_id) {
  auto goal = session_goal::testing::goal_of(std::move(id), session_id);
  goal.workspace_path = "/work/" + session_id;
  goal.objective = "Tidy the notes";
  return goal;
}

inline api::Request post(std::string path, boost::json::value const& body,
                         std::optional<std::string> generation = std::to_string(kGeneration)) {
  api::Request request;
  request.method = "POST";
  request.path = std::move(path);
  request.headers.emplace_back("content-type", "application/json");
  if (generation) request.headers.emplace_back("x-quillop-sidecar-generation", *generation);
  request.body = boost::json::serialize(body);
  return request;
}

inline boost::json::object parsed(api::Answer const& answer) {
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  return boost::json::parse(answer.body).as_object();
}

inline std::vector<std::string> keys_of(boost::json::object const& object) {
  std::vector<std::string> out;
  for (auto const& member : object) out.emplace_back(member.key());
  return out;
}

class GoalRouteFixture : public session_goal::testing::GoalManagerFixture {
 protected:
  // Opens the manager over `goals` with the application handle set and the registry published.
  // A load withdraws the turns a previous process left, so the goals' turns are given after it.
  void open_with(std::vector<session_goal::SessionGoal> goals) {
    std::vector<std::pair<std::string, session_goal::GoalTurnAuthority>> turns;
    for (auto& goal : goals)
      if (goal.current_turn) turns.emplace_back(goal.id, *std::exchange(goal.current_turn, {}));
    if (!goals.empty()) store_goals(std::move(goals));
    open();
    for (auto const& [id, turn] : turns) give_turn(id, turn);
    give_app_handle(sessions());
    published.set(registry_);
    context.sidecars = &published;
    context.manager = [this] { return manager_of(manager_); };
  }

  static boost::asio::awaitable<std::shared_ptr<session_goal::SessionGoalManager>> manager_of(
      std::shared_ptr<session_goal::SessionGoalManager> manager) {
    co_return manager;
  }

  // A healthy sidecar of `session_id` at `generation` whose every route is answered
  // {"success":true}.
  void live_sidecar(std::string const& session_id, std::uint64_t generation) {
    origins.push_back(std::make_unique<test_support::FakeOrigin>(
        test_support::answering({.body = R"({"success":true})"})));
    register_sidecar(session_id, generation, origins.back()->port());
  }

  std::vector<sidecar::SidecarOwner> owners_of(std::string const& session_id) {
    std::lock_guard lock(registry_->mutex);
    return registry_->manager.session_owners(session_id);
  }
  bool goal_owns(std::string const& session_id, std::string const& goal_id) {
    auto const owners = owners_of(session_id);
    return std::ranges::find(owners, sidecar::SidecarOwner::goal(goal_id)) != owners.end();
  }

  // A waiting task of `goal_id` in `map`; its flag tells whether it was cancelled.
  std::shared_ptr<std::atomic<bool>> waiting_task(session_goal::GoalTimerMap& map,
                                                  std::string const& goal_id) {
    session_goal::GoalTimerTask task;
    auto cancelled = task.cancelled;
    run(put_task(map, goal_id, std::move(task)));
    return cancelled;
  }

  void give_turn(std::string const& goal_id, session_goal::GoalTurnAuthority turn) {
    auto given = run(manager_->commit<void>(
        goal_id, [&turn](session_goal::SessionGoal& goal) -> session_goal::GoalResult<void> {
          goal.current_turn = turn;
          return {};
        }));
    ASSERT_TRUE(given) << given.error().text();
  }

  std::vector<std::unique_ptr<test_support::FakeOrigin>> origins;
  SidecarStateCell published;
  GoalTurnRoutesContext context;

 private:
  static boost::asio::awaitable<void> put_task(session_goal::GoalTimerMap& map, std::string goal_id,
                                               session_goal::GoalTimerTask task) {
    auto guard = co_await map.lock.write();
    map.entries[std::move(goal_id)] = std::move(task);
  }
};

}  // namespace quillop::control_plane::testing
