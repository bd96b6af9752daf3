/*
 * Checks how goals change state in the manager: cancels, model endings, dispatch failures,
 * aborted, settled and paused turns, and sidecars that stop. Tests put goals in the map, register
 * sidecars by session and generation where a turn's authority matters, run transitions, then
 * compare the returned goal with the stored one, the events, notices, continuations and log. Two
 * counters run through the checks: a stored change raises `revision`, while `control_revision` is
 * seen to move only along with the status. A goal still active after losing its turn gets a
 * continuation; a paused or ended one gives up its sidecar.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "goal_fixture.hpp"
#include "session_goal/manager.hpp"

namespace quillop::session_goal {
namespace {

using testing::goal_of;
using testing::turn_of;
using namespace std::chrono_literals;

GoalTurnOutcome outcome(bool success, std::optional<std::string> error = std::nullopt,
                        std::uint64_t duration_ms = 0, std::uint64_t tokens = 0) {
  GoalTurnOutcome out;
  out.success = success;
  out.error = std::move(error);
  out.duration_ms = duration_ms;
  out.consumed_tokens = tokens;
  return out;
}

// Goals put in after the load (which would clear their turns), an application handle over an
// empty registry.
class Transitions : public testing::GoalManagerFixture {
 protected:
  // The map is keyed by session, so each goal needs a session of its own. A failed assertion
  // leaves only this helper, and the test goes on after it. `context_` keeps the session context
  // for the rest of the test, under the application handle.
  void with_goals(std::vector<SessionGoal> goals) {
    open();
    ASSERT_TRUE(run(manager_->commit_map<void>([&](GoalMap& map) -> GoalResult<void> {
      for (auto const& goal : goals) map.insert_or_assign(goal.session_id, goal);
      return {};
    })));
    context_ = sessions();
    give_app_handle(context_);
  }
  SessionGoalManager& manager() { return *manager_; }
  bool goal_owns(std::string const& session, std::string const& goal_id) const {
    std::lock_guard lock(registry_->mutex);
    auto const owners = registry_->manager.session_owners(session);
    return std::find(owners.begin(), owners.end(), sidecar::SidecarOwner::goal(goal_id)) !=
           owners.end();
  }
  std::shared_ptr<session_sidecar::SessionContext> context_;
};

TEST_F(Transitions,
       a_user_cancel_without_a_turn_stores_the_cancel_announces_notifies_and_releases) {
  with_goals({goal_of("g1", "s1")});
  auto canceled = run(manager().cancel_goal_and_stop("g1", std::nullopt));
  ASSERT_TRUE(canceled) << canceled.error().text();
  EXPECT_EQ(canceled->status, GoalStatus::canceled);
  EXPECT_FALSE(canceled->terminal_reason);
  // Both counters start at 1; the cancel is one commit and raises each once.
  EXPECT_EQ(canceled->revision, 2u);
  EXPECT_EQ(canceled->control_revision, 2u);
  EXPECT_EQ(changes().size(), 1u);
  ASSERT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(notifier_->shown()[0].title, "目标已停止");
  EXPECT_TRUE(log_.contains("[Goal] Released owner g1 from Session s1 (sidecar_stopped=false)"));
  EXPECT_EQ(*stored("g1"), *canceled);
}

TEST_F(Transitions, a_cancel_leaves_an_ended_goal_alone_and_the_rules_refuse_what_they_must) {
  auto complete = goal_of("g1", "s1", GoalStatus::complete);
  with_goals({complete, goal_of("g2", "s2", GoalStatus::paused)});
  auto same = run(manager().cancel_goal_and_stop("g1", "late"));
  ASSERT_TRUE(same);
  // Whole goals are compared, so the late reason must not appear and no revision may move.
  EXPECT_EQ(*same, complete);
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(notifier_->shown().empty());

  struct Case {
    GoalStatus status;
    GoalActor actor;
    std::string wanted;
  };
  // The fourth row shows the order of the checks: the status is tested before the actor, or a user
  // asking for `paused` would get the first rows' answer. The last row is refused because this
  // entry point carries no turn identity.
  std::vector<Case> const refusals{
      {GoalStatus::complete, GoalActor::user, "User Goal control may only cancel the Goal"},
      {GoalStatus::blocked, GoalActor::user, "User Goal control may only cancel the Goal"},
      {GoalStatus::active, GoalActor::system, "Goal terminal status is invalid"},
      {GoalStatus::paused, GoalActor::user, "Goal terminal status is invalid"},
      {GoalStatus::complete, GoalActor::model,
       "stale_turn: Model terminal update requires current turn authority"},
  };
  for (auto const& item : refusals)
    EXPECT_EQ(run(manager().transition_terminal("g2", item.status, std::nullopt, item.actor))
                  .error()
                  .text(),
              item.wanted);
  // The identity is missing here too, yet the answer is about the status: a model's choice of
  // status is judged before its authority.
  EXPECT_EQ(run(manager().transition_terminal_inner("g2", GoalStatus::canceled, std::nullopt,
                                                    GoalActor::model, std::nullopt))
                .error()
                .text(),
            "Model may only mark a Goal complete or blocked");
  EXPECT_EQ(run(manager().cancel_goal_and_stop("nobody", std::nullopt)).error().text(),
            "goal_changed: Goal identity changed");
  EXPECT_EQ(stored("g2")->status, GoalStatus::paused);

  auto paused = run(manager().cancel_goal_and_stop("g2", "Stop it"));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, GoalStatus::canceled);
  EXPECT_EQ(paused->terminal_reason, "Stop it");
}

TEST_F(Transitions, a_model_ends_a_goal_only_with_the_identity_of_its_current_turn) {
  auto paused = goal_of("g1", "s1", GoalStatus::paused);
  paused.current_turn = turn_of("q1", 5);
  auto locked = goal_of("g2", "s2");
  locked.end_conditions.ai_can_exit = false;
  locked.current_turn = turn_of("q2", 7);
  with_goals({paused, locked});
  // The registered generations equal those in the turns, 5 and 7, so a refusal below comes from
  // the identity passed in or from the goal's own rule.
  register_sidecar("s1", 5, test_support::dead_port());
  register_sidecar("s2", 7, test_support::dead_port());
  auto identity = [this](std::string queue, std::string session, std::uint64_t generation) {
    return SidecarTurnIdentity{.queue_id = std::move(queue),
                               .session_id = std::move(session),
                               .sidecar_generation = generation,
                               .registry = registry_};
  };
  struct Case {
    std::string goal;
    std::optional<SidecarTurnIdentity> identity;
    std::string wanted;
  };
  // One thing is wrong in each row: no identity; generation 4 while s1 runs 5; a queue id that is
  // not the turn's; another goal's identity, valid in itself but for s2; and last, the right
  // identity on a goal whose `ai_can_exit` is false.
  std::vector<Case> const refusals{
      {"g1", std::nullopt, "stale_turn: Goal turn authority is missing"},
      {"g1", identity("q1", "s1", 4),
       "stale_turn: Model terminal update belongs to a previous Sidecar"},
      {"g1", identity("q0", "s1", 5), "stale_turn: Goal turn authority is no longer current"},
      {"g1", identity("q2", "s2", 7), "stale_turn: Goal turn authority is no longer current"},
      {"g2", identity("q2", "s2", 7), "This Goal does not allow AI to end it"},
  };
  for (auto const& item : refusals) {
    auto refused = run(manager().transition_terminal_inner(item.goal, GoalStatus::complete, "done",
                                                           GoalActor::model, item.identity));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), item.wanted);
  }
  EXPECT_EQ(*stored("g1"), paused);
  EXPECT_TRUE(changes().empty());

  // A paused goal can still be ended by the turn it holds, since being paused does not take that
  // turn away.
  auto ended = run(manager().transition_terminal_inner("g1", GoalStatus::complete, "done",
                                                       GoalActor::model, identity("q1", "s1", 5)));
  ASSERT_TRUE(ended) << ended.error().text();
  auto const& goal = std::get<GoalTransitioned>(*ended).goal;
  EXPECT_EQ(goal.status, GoalStatus::complete);
  EXPECT_EQ(goal.terminal_reason, "done");
  EXPECT_EQ(goal.current_turn, paused.current_turn)
      << "the turn keeps its authority until it is settled";
  EXPECT_EQ(goal.revision, paused.revision + 1);
  EXPECT_EQ(goal.control_revision, paused.control_revision + 1);
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(notifier_->shown().at(0).title, "目标已完成");

  // The goal still has its turn, so the identity holds; the second ending is answered as already
  // terminal, not as an error.
  auto again = run(manager().transition_terminal_inner("g1", GoalStatus::blocked, "x",
                                                       GoalActor::model, identity("q1", "s1", 5)));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<GoalAlreadyTerminal>(*again));
}

TEST_F(Transitions, the_tenth_dispatch_failure_in_a_row_blocks_the_goal) {
  with_goals({goal_of("g1", "s1")});
  for (std::uint32_t failure = 1; failure <= 9; ++failure) {
    // The second argument is the control revision the caller expects. A counted failure leaves it
    // at 1, so the same value is good for all ten calls; only the block raises it.
    auto counted = run(manager().record_dispatch_failure("g1", 1, "boom"));
    ASSERT_TRUE(counted) << counted.error().text();
    EXPECT_EQ(counted->consecutive_failures, failure);
    EXPECT_EQ(counted->status, GoalStatus::active);
    EXPECT_EQ(counted->control_revision, 1u);
  }
  auto blocked = run(manager().record_dispatch_failure("g1", 1, "boom"));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, GoalStatus::blocked);
  EXPECT_EQ(blocked->terminal_reason, "Goal stopped after 10 consecutive execution failures: boom");
  EXPECT_EQ(blocked->control_revision, 2u);
  // From 1, nine counted failures and the block make ten commits, hence 11 and ten change events;
  // only the block notifies.
  EXPECT_EQ(blocked->revision, 11u);
  EXPECT_EQ(changes().size(), 10u);
  ASSERT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(notifier_->shown()[0].title, "目标受阻");
  EXPECT_EQ(notifier_->shown()[0].body,
            "Write the report · Goal stopped after 10 consecutive execution failures: boom");
  EXPECT_TRUE(log_.contains("[Goal] Released owner g1 from Session s1 (sidecar_stopped=false)"));
}

TEST_F(Transitions, a_dispatch_failure_of_another_control_state_changes_nothing) {
  auto paused = goal_of("g2", "s2", GoalStatus::paused);
  auto held = goal_of("g3", "s3");
  held.current_turn = turn_of("q", 1);
  with_goals({goal_of("g1", "s1"), paused, held});
  // A commit would write the store file, so the marker still being there afterwards shows that
  // none took place.
  test_support::write_file(store_path(), "marker");
  // One mismatch a row: g1 is asked for with control revision 2 but stands at 1, g2 is not active,
  // and g3 already holds a turn.
  for (auto const& [goal, revision] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"g1", 2}, {"g2", 1}, {"g3", 1}}) {
    auto unchanged = run(manager().record_dispatch_failure(goal, revision, std::nullopt));
    ASSERT_TRUE(unchanged) << goal;
    EXPECT_EQ(unchanged->consecutive_failures, 0u) << goal;
  }
  EXPECT_EQ(test_support::read_file(store_path()), "marker");
  EXPECT_TRUE(changes().empty());
}

TEST_F(Transitions, an_abort_withdraws_only_the_named_turn_and_follows_the_status) {
  auto active = goal_of("g1", "s1");
  active.current_turn = turn_of("q1", 3);
  auto paused = goal_of("g2", "s2", GoalStatus::paused);
  paused.current_turn = turn_of("q2", 3);
  auto idle = goal_of("g3", "s3");
  with_goals({active, paused, idle});

  // Naming a turn other than the one held does nothing, not even arm a continuation, as q1 still
  // holds the goal.
  auto other = run(manager().abort_turn("g1", "q-other"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, active);
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(continuations().empty());

  auto cleared = run(manager().abort_turn("g1", "q1"));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->current_turn);
  EXPECT_EQ(cleared->revision, active.revision + 1);
  EXPECT_EQ(cleared->control_revision, active.control_revision);
  EXPECT_EQ(changes().size(), 1u);
  // The pairs are goal id and delay in seconds: the still active goal goes on at once, and keeps
  // its sidecar.
  EXPECT_EQ(continuations(), (std::vector<std::pair<std::string, std::uint64_t>>{{"g1", 0}}));
  EXPECT_FALSE(log_.contains("[Goal] Released owner g1"));

  // g2 is paused, so dropping its turn releases the owner and leaves the continuation count at
  // one.
  auto released = run(manager().abort_turn("g2", "q2"));
  ASSERT_TRUE(released);
  EXPECT_FALSE(released->current_turn);
  EXPECT_TRUE(log_.contains("[Goal] Released owner g2 from Session s2 (sidecar_stopped=false)"));
  EXPECT_EQ(continuations().size(), 1u);

  // With no turn to withdraw, the goal is unchanged and no event goes out, but an active goal
  // without a turn still gets a continuation: two now, with the two change events from before.
  auto nothing = run(manager().abort_turn("g3", "q3"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, idle);
  EXPECT_EQ(continuations().size(), 2u);
  EXPECT_EQ(changes().size(), 2u);
}

TEST_F(Transitions, an_end_condition_cancel_retries_its_clean_up_until_the_stop_is_confirmed) {
  auto held = goal_of("g1", "s1");
  held.current_turn = turn_of("q1", 2);
  with_goals({held});
  register_sidecar("s1", 2, test_support::dead_port());

  std::promise<GoalResult<SessionGoal>> promise;
  auto done = promise.get_future();
  auto body = [](std::shared_ptr<SessionGoalManager> manager,
                 std::promise<GoalResult<SessionGoal>>& out) -> boost::asio::awaitable<void> {
    out.set_value(
        co_await manager->stop_goal_for_end_condition("g1", "Goal deadline reached", false));
  };
  runtime_->spawn(body(manager_, promise)).detach();
  ASSERT_TRUE(log_.wait_for(
      "[Goal] End-condition cleanup is not confirmed for g1: Goal canceled, but exact runtime "
      "stop was not confirmed: request /goal/stop: "));
  // The clock may move only once the retry is asleep; an earlier advance would not count towards
  // its wait.
  ASSERT_TRUE(test_support::eventually([&] { return clock_.sleeper_count() == 1; }));
  EXPECT_EQ(stored("g1")->status, GoalStatus::canceled);
  EXPECT_TRUE(stored("g1")->current_turn)
      << "the turn keeps its authority while its stop is unconfirmed";

  // The sidecar goes away: nothing of the goal can run any more, so the next attempt succeeds.
  {
    std::lock_guard lock(registry_->mutex);
    registry_->manager.sidecars.erase("s1");
  }
  // The retry waits 3,000 ms of goal time: 2,999 must leave it asleep and one more wakes it. The
  // 50 ms are real time, to let a wrong wake-up show.
  clock_.advance(std::chrono::milliseconds(2'999));
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, GoalStatus::canceled);
  EXPECT_EQ(result->terminal_reason, "Goal deadline reached");
  EXPECT_FALSE(result->current_turn);
  // One change for the cancel, one for clearing the turn once the stop is confirmed; the notice
  // belongs to the cancel alone.
  EXPECT_EQ(changes().size(), 2u);
  EXPECT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[Goal] End-condition cleanup is not confirmed for g1"),
            1u);
}

TEST_F(Transitions, the_sidecar_settles_and_pauses_turns_it_owns) {
  auto counted = goal_of("g1", "s1");
  counted.turn_count = 2;
  counted.current_turn = turn_of("q1", 5, 3);
  with_goals({counted});
  register_sidecar("s1", 5, test_support::dead_port());

  // A caller that presents another generation than the turn's does not own it.
  auto foreign = run(manager().finalize_turn_from_sidecar(registry_, "g1", "q1", 6, outcome(true)));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "stale_turn: Finalize does not own the current Goal turn");
  EXPECT_EQ(*stored("g1"), counted);

  // The turn count goes from 2 to 3, and 1500 ms and 2000 tokens are added to zero. Settling
  // leaves the status as it was, so only `revision` moves.
  auto settled = run(manager().finalize_turn_from_sidecar(registry_, "g1", "q1", 5,
                                                          outcome(true, std::nullopt, 1500, 2000)));
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_TRUE(settled->applied);
  EXPECT_EQ(settled->goal.turn_count, 3u);
  EXPECT_EQ(settled->goal.total_duration_ms, 1500u);
  EXPECT_EQ(settled->goal.total_tokens, 2000u);
  EXPECT_FALSE(settled->goal.current_turn);
  EXPECT_EQ(settled->goal.revision, counted.revision + 1);
  EXPECT_EQ(settled->goal.control_revision, counted.control_revision);
  EXPECT_TRUE(settled->goal.last_executed_at);
  EXPECT_EQ(continuations(), (std::vector<std::pair<std::string, std::uint64_t>>{{"g1", 0}}));

  // Settling the same turn again must count nothing: the goal comes back equal, with `applied`
  // false.
  auto twice = run(manager().finalize_turn_from_sidecar(registry_, "g1", "q1", 5, outcome(true)));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->applied);
  EXPECT_EQ(twice->goal, settled->goal);

  // Failed turns arm the table's delays; the tenth in a row blocks.
  std::vector<std::uint64_t> delays;
  for (std::uint32_t turn = 4; turn <= 13; ++turn) {
    // Gives the goal its next turn directly, since a settle needs a turn that matches queue id and
    // generation. Turns 4 to 13 make ten failures.
    ASSERT_TRUE(run(manager().commit<void>("g1", [turn](SessionGoal& goal) -> GoalResult<void> {
      goal.current_turn = turn_of("q" + std::to_string(turn), 5, turn);
      return {};
    })));
    auto failed = run(manager().finalize_turn_from_sidecar(
        registry_, "g1", "q" + std::to_string(turn), 5, outcome(false, "timeout")));
    ASSERT_TRUE(failed) << failed.error().text();
  }
  for (auto const& [goal, delay] : continuations()) delays.push_back(delay);
  // The leading 0 is the successful turn's continuation. Failures 1 to 9 arm 3, 10, 30, 60, 120
  // and four times 300; the tenth blocks and arms nothing.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{0, 3, 10, 30, 60, 120, 300, 300, 300, 300}));
  auto blocked = *stored("g1");
  EXPECT_EQ(blocked.status, GoalStatus::blocked);
  EXPECT_EQ(blocked.terminal_reason,
            "Goal stopped after 10 consecutive execution failures: timeout");
  EXPECT_EQ(notifier_->shown().at(0).title, "目标受阻");

  // A turn of a sidecar that is no longer the session's loses its authority uncounted.
  auto revoked = goal_of("g2", "s2");
  revoked.current_turn = turn_of("q", 8);
  register_sidecar("s2", 9, test_support::dead_port());
  ASSERT_TRUE(run(manager_->commit_map<void>([&](GoalMap& map) -> GoalResult<void> {
    map.insert_or_assign("s2", revoked);
    return {};
  })));
  // The caller shows the live generation 9 but the turn carries 8. Unlike the foreign caller above
  // it is not refused: the turn is dropped, the failure is not counted and the active goal
  // continues at once.
  auto stale = run(manager().finalize_turn_from_sidecar(registry_, "g2", "q", 9, outcome(false)));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->applied);
  EXPECT_FALSE(stale->goal.current_turn);
  EXPECT_EQ(stale->goal.consecutive_failures, 0u);
  EXPECT_EQ(continuations().back(), (std::pair<std::string, std::uint64_t>{"g2", 0}));

  // Pauses: the session's current sidecar, on behalf of the turn that holds the goal.
  auto pausing = goal_of("g3", "s3");
  pausing.current_turn = turn_of("q3", 4);
  register_sidecar("s3", 4, test_support::dead_port());
  ASSERT_TRUE(run(manager_->commit_map<void>([&](GoalMap& map) -> GoalResult<void> {
    map.insert_or_assign("s3", pausing);
    return {};
  })));
  // Generation and turn are checked separately: 3 is behind the sidecar's 4, while `other` comes
  // with the right generation but is not the turn that holds the goal.
  EXPECT_EQ(run(manager().pause_turn_from_sidecar(registry_, "s3", "g3", "q3", 3)).error().text(),
            "stale_turn: Pause belongs to a previous Sidecar generation");
  EXPECT_EQ(
      run(manager().pause_turn_from_sidecar(registry_, "s3", "g3", "other", 4)).error().text(),
      "stale_turn: Pause does not own the current Goal turn");
  auto paused = run(manager().pause_turn_from_sidecar(registry_, "s3", "g3", "q3", 4));
  ASSERT_TRUE(paused) << paused.error().text();
  EXPECT_EQ(paused->status, GoalStatus::paused);
  // Pausing keeps the turn, so that the sidecar can still settle it below.
  EXPECT_TRUE(paused->current_turn);
  EXPECT_EQ(paused->control_revision, pausing.control_revision + 1);

  // The paused goal's turn is cleared without being counted, and the goal gives up its sidecar.
  auto uncounted =
      run(manager().finalize_turn_from_sidecar(registry_, "g3", "q3", 4, outcome(true)));
  ASSERT_TRUE(uncounted);
  EXPECT_FALSE(uncounted->applied);
  EXPECT_FALSE(uncounted->goal.current_turn);
  EXPECT_EQ(uncounted->goal.turn_count, 0u);
  EXPECT_TRUE(log_.contains("[Goal] Released owner g3 from Session s3"));
}

TEST_F(Transitions, a_stopped_sidecar_loses_the_turns_it_held) {
  auto held = goal_of("g1", "s1");
  held.current_turn = turn_of("q1", 4);
  auto older = goal_of("g2", "s2", GoalStatus::canceled);
  older.current_turn = turn_of("q2", 1);
  auto live = goal_of("g3", "s3");
  live.current_turn = turn_of("q3", 6);
  with_goals({held, older, live});
  register_sidecar("s3", 6, test_support::dead_port());

  // Generation 3 stopping says nothing about a turn held by generation 4.
  EXPECT_FALSE(*run(manager().revoke_turn_authorities_for_sidecar("s1", 3)))
      << "an older generation";
  EXPECT_FALSE(*run(manager().revoke_turn_authorities_for_sidecar("nobody", 3)));
  EXPECT_TRUE(changes().empty());
  // The turn's own generation takes it away; the goal is still active, so a continuation is armed
  // at once.
  EXPECT_TRUE(*run(manager().revoke_turn_authorities_for_sidecar("s1", 4)));
  EXPECT_FALSE(stored("g1")->current_turn);
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(continuations(), (std::vector<std::pair<std::string, std::uint64_t>>{{"g1", 0}}));

  // Compares turns with the registry instead of one named sidecar: s2 has none, so g2's turn goes,
  // and as g2 is canceled its owner is released; s3 runs generation 6, the one g3's turn carries.
  ASSERT_TRUE(run(manager().reconcile_turn_authorities_with_live_sidecars(registry_)));
  EXPECT_FALSE(stored("g2")->current_turn);
  EXPECT_TRUE(stored("g3")->current_turn) << "a turn of a running sidecar stays";
  EXPECT_TRUE(log_.contains("[Goal] Released owner g2 from Session s2"));
}

}  // namespace
}  // namespace quillop::session_goal
