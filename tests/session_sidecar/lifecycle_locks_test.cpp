/*
 * Checks how key lists become sets of locks and how far those locks reach. Keys are normalised
 * first, then each remaining key maps to one lock within its registry. Several tests keep a guard
 * while acquiring another on the same thread, so locks that were wrongly shared would show as a
 * hang, not as a failed expectation.
 */
#include "session_sidecar/lifecycle_locks.hpp"
#include "session_sidecar/session_state.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::session_sidecar::keyed_lifecycle {
namespace {

using runtime::Runtime;
using runtime::RuntimeOptions;

class KeyedLifecycleTest : public ::testing::Test {
 protected:
  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .blocking_threads = 1, .name = "qkeyed"}};
  KeyedLifecycleRegistry registry_;

  KeyedLifecycleGuard acquire(std::vector<std::string> keys) {
    return runtime_.block_on(registry_.acquire(std::move(keys)));
  }
};

TEST(KeyNormalization, trims_drops_empty_sorts_by_bytes_and_deduplicates) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> expected;
  };
  // The ideographic space U+3000 counts as blank. Byte order puts `B` (42) before `a` (61), and
  // `é` (C3 A9) after `z` (7A).
  std::vector<Case> const cases = {
      {{}, {}},
      {{"", "  ", "\t\u3000"}, {}},
      {{" a ", "a"}, {"a"}},
      {{"b", "a", "b"}, {"a", "b"}},
      {{"ab", "a"}, {"a", "ab"}},
      {{"B", "a"}, {"B", "a"}},
      {{"\u00e9", "z"}, {"z", "\u00e9"}},
  };
  for (auto const& c : cases) EXPECT_EQ(normalize_keys(c.keys), c.expected);
}

TEST_F(KeyedLifecycleTest, keys_that_name_nothing_give_an_empty_guard_at_once) {
  // Held throughout, to show that an empty guard waits for no one.
  auto held = acquire({"s1"});
  EXPECT_TRUE(acquire({}).empty());
  EXPECT_TRUE(acquire({" ", ""}).empty());
}

TEST_F(KeyedLifecycleTest, a_key_with_blanks_and_without_name_one_lock) {
  // Locks come back in normalised order, so index 0 is `a` and index 1 is `b`.
  auto first = runtime_.block_on(registry_.locks_for({" a ", "b", "a"}));
  auto second = runtime_.block_on(registry_.locks_for({"a"}));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0], second[0]);
  EXPECT_NE(first[0], first[1]);
}

TEST_F(KeyedLifecycleTest, the_same_text_in_two_registries_names_two_locks) {
  SessionState state;
  // All three guards are alive together.
  auto session = runtime_.block_on(state.session_lifecycle_locks().acquire({"x"}));
  auto task = runtime_.block_on(state.task_control_lifecycles().acquire({"x"}));
  auto configure = runtime_.block_on(state.configure_lifecycles().acquire({"x"}));
  EXPECT_EQ(session.size(), 1u);
  EXPECT_EQ(task.size(), 1u);
  EXPECT_EQ(configure.size(), 1u);
}

TEST_F(KeyedLifecycleTest, each_session_state_has_locks_of_its_own) {
  SessionState first;
  SessionState second;
  auto held = runtime_.block_on(first.session_lifecycle_locks().acquire({"x"}));
  auto other = runtime_.block_on(second.session_lifecycle_locks().acquire({"x"}));
  EXPECT_EQ(other.size(), 1u) << "a second state's lock of the same key is free";
  // The second state's acquire added no entry to the first.
  EXPECT_EQ(runtime_.block_on(first.session_lifecycle_locks().entry_count()), 1u);
}

}  // namespace
}  // namespace quillop::session_sidecar::keyed_lifecycle
