#include "process/child_tree.hpp"

#include "process/process_test_support.hpp"
#include "process/spawn.hpp"
#include "process/termination.hpp"
#include "process/timings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace quillop::process {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Grace 100 ms after the leader, 1 s in all, polls every 10 ms.
class ChildTreeTermination : public testing::ProcessTest {
 protected:
  ChildTreeTermination() : ProcessTest(0.2) { testing::become_child_subreaper(); }

  // A group whose leader prints one line once it is ready, then waits.
  ChildTree spawn_script(std::string const& script, std::string* first_line = nullptr) {
    auto tree = spawn_process_group(SpawnOptions{
        .program = "/bin/sh",
        .arguments = {"/bin/sh", "-c", script},
        .stdout_mode = Stdio::pipe,
    });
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
  auto const started = Clock::now();
  { ChildTree dropped = std::move(tree); }
  EXPECT_EQ(pending_tree_terminations(), 1u);
  settle_pending_tree_terminations();
  EXPECT_LT(Clock::now() - started, timings().termination_grace);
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

  auto const started = Clock::now();
  { ChildTree dropped = std::move(tree); }
  EXPECT_EQ(pending_tree_terminations(), 1u);
  settle_pending_tree_terminations();
  auto const elapsed = Clock::now() - started;

  EXPECT_EQ(pending_tree_terminations(), 0u);
  EXPECT_GE(elapsed, timings().leader_exit_grace);
  EXPECT_LT(elapsed, timings().termination_grace)
      << "killed by the leader rule, not the overall grace";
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

  auto const started = Clock::now();
  ASSERT_TRUE(stubborn.terminate(Force::no));
  ASSERT_TRUE(polite.terminate(Force::no));
  EXPECT_TRUE(stubborn.terminated());
  EXPECT_EQ(pending_tree_terminations(), 2u);
  settle_pending_tree_terminations();
  auto const elapsed = Clock::now() - started;

  EXPECT_GE(elapsed, timings().termination_grace);
  EXPECT_LT(elapsed, timings().termination_grace + milliseconds(800));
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
  ASSERT_TRUE(terminate_unix_group(pid, Force::yes));
  EXPECT_EQ(pending_tree_terminations(), 0u) << "a forced termination counts nothing";
  auto status = testing::reap_within(pid, milliseconds(2000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST_F(ChildTreeTermination,
       terminating_a_group_that_is_gone_succeeds_both_ways_and_counts_until_the_first_poll) {
  auto tree = spawn_process_group(SpawnOptions{.program = "/bin/true"});
  ASSERT_TRUE(tree);
  pid_t const pid = tree->pid();
  ASSERT_TRUE(tree->wait());
  tree->mark_terminated();
  { ChildTree dropped = std::move(*tree); }  // reaps the exited leader
  EXPECT_EQ(::kill(-pid, 0), -1);

  EXPECT_TRUE(terminate_unix_group(pid, Force::yes));
  EXPECT_TRUE(terminate_unix_group(pid, Force::no));
  settle_pending_tree_terminations();
  EXPECT_EQ(pending_tree_terminations(), 0u);
}

TEST_F(ChildTreeTermination, ids_that_would_address_this_group_or_everyone_are_refused) {
  for (int32_t pid : {0, 1, -1, -4242}) {
    for (Force force : {Force::no, Force::yes}) {
      auto result = terminate_unix_group(pid, force);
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
  auto const started = Clock::now();
  settle_pending_tree_terminations();
  EXPECT_LT(Clock::now() - started, milliseconds(50));
}

TEST_F(ChildTreeTermination, a_tree_whose_group_has_ended_starts_no_watcher_when_dropped) {
  auto tree = spawn_process_group(SpawnOptions{.program = "/bin/true"});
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
