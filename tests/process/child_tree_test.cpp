#include "process/child_tree.hpp"

#include "process/process_test_support.hpp"
#include "process/spawn.hpp"
#include "process/termination.hpp"
#include "process/timings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

namespace quillop::process {
namespace {

using std::chrono::milliseconds;

// On the fixture's manual clock: grace 100 ms after the leader, 1 s in all, looks every 10 ms.
class ChildTreeTermination : public testing::ProcessTest {
 protected:
  ChildTreeTermination() { testing::become_child_subreaper(); }

  milliseconds poll() const { return clock_span(timings_.termination_poll); }
  milliseconds leader_grace() const { return clock_span(timings_.leader_exit_grace); }
  milliseconds grace() const { return clock_span(timings_.termination_grace); }

  // Moves the clock a poll at a time until `done()`, asked whenever every watcher sleeps, or
  // until `limit` has been advanced. True when `done()` was reached.
  template <typename Predicate>
  bool advance_until(Predicate done, milliseconds limit) {
    auto const from = clock_.now();
    while (true) {
      if (!watchers_parked()) return false;
      if (done()) return true;
      if (clock_.now() - from >= limit) return false;
      clock_.advance(poll());
    }
  }

  // A group whose leader prints one line once it is ready, then waits.
  ChildTree spawn_script(std::string const& script, std::string* first_line = nullptr) {
    auto tree = spawn_process_group(SpawnOptions{
        .program = "/bin/sh",
        .arguments = {"/bin/sh", "-c", script},
        .stdout_mode = Stdio::pipe,
    }, timings_, clock_);
    EXPECT_TRUE(tree.has_value());
    auto out = tree->take_stdout();
    auto line = testing::read_line(out.get(), milliseconds(5000));
    EXPECT_TRUE(line.has_value()) << "the script never got ready";
    if (first_line != nullptr && line) *first_line = *line;
    return std::move(*tree);
  }
};

TEST_F(ChildTreeTermination, a_group_that_exits_on_sigterm_is_settled_without_waiting_the_grace) {
  ChildTree tree = spawn_script("echo ready; exec sleep 30");
  pid_t const pid = tree.pid();
  auto const started = clock_.now();
  { ChildTree dropped = std::move(tree); }
  // Counted from the SIGTERM until the watcher sees the group gone, which its first look may
  // already do: the leader ends in real time.
  EXPECT_TRUE(pending_tree_terminations() == 1u || !testing::is_running(pid));
  // SIGTERM ends the leader in real time; its watcher sees that at its next look.
  ASSERT_TRUE(testing::eventually([&] { return !testing::is_running(pid); }));
  ASSERT_TRUE(advance_until([] { return pending_tree_terminations() == 0; }, grace()));
  settle_pending_tree_terminations();
  EXPECT_LE(clock_.now() - started, poll()) << "one look after the exit is enough";
  EXPECT_EQ(pending_tree_terminations(), 0u);
  EXPECT_FALSE(testing::is_running(pid));
  EXPECT_FALSE(testing::reap_within(pid, milliseconds(100)).has_value())
      << "the watcher reaps the leader";
}

TEST_F(ChildTreeTermination,
       a_grandchild_that_ignores_sigterm_is_killed_soon_after_its_leader_exits) {
  std::string line;
  ChildTree tree = spawn_script("sh -c 'trap \"\" TERM; echo $$; exec sleep 30' & wait", &line);
  pid_t const leader = tree.pid();
  pid_t const grandchild = std::stoi(line);
  ASSERT_EQ(::getpgid(grandchild), leader) << "the grandchild belongs to the leader's group";

  auto const started = clock_.now();
  { ChildTree dropped = std::move(tree); }
  EXPECT_EQ(pending_tree_terminations(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return !testing::is_running(leader); }));
  // The watcher reaps the exited leader at a look; from then on the member has its grace.
  auto const reaped = [&] { return !std::filesystem::exists("/proc/" + std::to_string(leader)); };
  ASSERT_TRUE(advance_until(reaped, grace()));
  auto const leader_gone_at = clock_.now();
  ASSERT_TRUE(advance_until([&] { return clock_.now() - leader_gone_at >= leader_grace() - poll(); },
                            grace()));
  ASSERT_TRUE(watchers_parked());
  EXPECT_TRUE(testing::is_running(grandchild)) << "killed before the leader's grace had passed";
  EXPECT_EQ(pending_tree_terminations(), 1u);
  ASSERT_TRUE(advance_until([] { return pending_tree_terminations() == 0; }, 2 * poll()));
  settle_pending_tree_terminations();
  auto const elapsed = clock_.now() - started;

  EXPECT_EQ(pending_tree_terminations(), 0u);
  EXPECT_GE(elapsed, leader_grace());
  EXPECT_LT(elapsed, grace()) << "killed by the leader rule, not the overall grace";
  // The grandchild was reparented to this test; it must have died of SIGKILL.
  auto status = testing::reap_within(grandchild, milliseconds(2000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_FALSE(testing::is_running(leader));
  EXPECT_EQ(::kill(-leader, 0), -1) << "no member of the group is left";
}

TEST_F(ChildTreeTermination,
       settle_waits_for_the_later_of_two_groups_and_a_stubborn_leader_gets_sigkill_at_the_grace) {
  std::string line;
  ChildTree stubborn = spawn_script("trap '' TERM; sleep 30 & echo $!; wait", &line);
  ChildTree polite = spawn_script("echo ready; exec sleep 30");
  pid_t const stubborn_member = std::stoi(line);

  auto const started = clock_.now();
  ASSERT_TRUE(stubborn.terminate(Force::no));
  ASSERT_TRUE(polite.terminate(Force::no));
  EXPECT_TRUE(stubborn.terminated());
  // The stubborn group stays counted; the polite one may be gone by the watcher's first look.
  EXPECT_GE(pending_tree_terminations(), 1u);
  EXPECT_LE(pending_tree_terminations(), 2u);
  ASSERT_TRUE(testing::eventually([&] { return !testing::is_running(polite.pid()); }));
  ASSERT_TRUE(advance_until([] { return pending_tree_terminations() == 1; }, grace() - poll()));

  // Up to the last instant before the grace, SIGTERM is all the stubborn group got.
  ASSERT_TRUE(advance_until([&] { return clock_.now() - started >= grace() - poll(); }, grace()));
  ASSERT_TRUE(advance_parked(grace() - milliseconds(1) - (clock_.now() - started)));
  ASSERT_TRUE(watchers_parked());
  EXPECT_EQ(stubborn.try_wait().value(), std::nullopt) << "killed before the grace";
  EXPECT_TRUE(testing::is_running(stubborn_member));
  EXPECT_EQ(pending_tree_terminations(), 1u);
  std::future<void> settled =
      std::async(std::launch::async, [] { settle_pending_tree_terminations(); });
  EXPECT_EQ(settled.wait_for(milliseconds(0)), std::future_status::timeout)
      << "settle returned with a termination pending";
  ASSERT_TRUE(advance_parked(milliseconds(1)));
  settled.get();
  auto const elapsed = clock_.now() - started;

  EXPECT_EQ(elapsed, grace()) << "SIGKILL came with the advance past the grace";
  // The polite leader was reaped by its watcher, so a later wait by the owner fails.
  EXPECT_FALSE(polite.try_wait().has_value());
  // The stubborn leader and its member died of the group SIGKILL.
  auto leader_status = stubborn.wait();
  ASSERT_TRUE(leader_status);
  EXPECT_EQ(*leader_status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  auto member_status = testing::reap_within(stubborn_member, milliseconds(2000));
  ASSERT_TRUE(member_status.has_value());
  EXPECT_EQ(WTERMSIG(*member_status), SIGKILL);
}

TEST_F(ChildTreeTermination,
       a_tree_whose_termination_was_started_elsewhere_sends_nothing_when_dropped) {
  ChildTree tree = spawn_script("echo ready; exec sleep 30");
  pid_t const pid = tree.pid();
  tree.mark_terminated();
  { ChildTree dropped = std::move(tree); }
  EXPECT_EQ(pending_tree_terminations(), 0u);
  EXPECT_TRUE(testing::is_running(pid)) << "dropping it must not signal the group";
  ASSERT_TRUE(terminate_unix_group(pid, Force::yes, timings_, clock_));
  EXPECT_EQ(pending_tree_terminations(), 0u) << "a forced termination counts nothing";
  auto status = testing::reap_within(pid, milliseconds(2000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST_F(ChildTreeTermination,
       terminating_a_group_that_is_gone_succeeds_both_ways_and_counts_until_the_first_poll) {
  auto tree = spawn_process_group(SpawnOptions{.program = "/bin/true"}, timings_, clock_);
  ASSERT_TRUE(tree);
  pid_t const pid = tree->pid();
  ASSERT_TRUE(tree->wait());
  tree->mark_terminated();
  { ChildTree dropped = std::move(*tree); }  // reaps the exited leader
  EXPECT_EQ(::kill(-pid, 0), -1);

  EXPECT_TRUE(terminate_unix_group(pid, Force::yes, timings_, clock_));
  EXPECT_TRUE(terminate_unix_group(pid, Force::no, timings_, clock_));
  settle_pending_tree_terminations();
  EXPECT_EQ(pending_tree_terminations(), 0u);
}

TEST_F(ChildTreeTermination, ids_that_would_address_this_group_or_everyone_are_refused) {
  for (int32_t pid : {0, 1, -1, -4242}) {
    for (Force force : {Force::no, Force::yes}) {
      auto result = terminate_unix_group(pid, force, timings_, clock_);
      ASSERT_FALSE(result) << pid;
      EXPECT_EQ(result.error(), std::errc::invalid_argument);
    }
  }
  EXPECT_EQ(pending_tree_terminations(), 0u);
  ChildTree moved_from = spawn_script("echo ready; exec sleep 30");
  ChildTree owner = std::move(moved_from);
  EXPECT_FALSE(moved_from.terminate(Force::yes)) << "a moved-from tree has no group";
}

TEST_F(ChildTreeTermination, settle_returns_at_once_when_nothing_is_pending) {
  // An earlier test's dropped tree may still have its watcher running (up to one poll).
  settle_pending_tree_terminations();
  ASSERT_EQ(pending_tree_terminations(), 0u);
  std::future<void> settled =
      std::async(std::launch::async, [] { settle_pending_tree_terminations(); });
  EXPECT_EQ(settled.wait_for(testing::kPatience), std::future_status::ready);
}

TEST_F(ChildTreeTermination, a_tree_whose_group_has_ended_starts_no_watcher_when_dropped) {
  auto tree = spawn_process_group(SpawnOptions{.program = "/bin/true"}, timings_, clock_);
  ASSERT_TRUE(tree);
  pid_t const pid = tree->pid();
  auto status = tree->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  { ChildTree dropped = std::move(*tree); }
  EXPECT_EQ(pending_tree_terminations(), 0u);
  EXPECT_FALSE(testing::is_running(pid));
  EXPECT_FALSE(testing::reap_within(pid, milliseconds(10)).has_value())
      << "already reaped by the drop";
}

}  // namespace
}  // namespace quillop::process
