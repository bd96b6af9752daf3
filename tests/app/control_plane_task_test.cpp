// The gate that holds the interface's first page load until the control-plane task's bind.
#include "app/control_plane_task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::app::control_plane_task {
namespace {

TEST(BindGate, holds_work_until_the_bind_was_tried_then_runs_it_at_once) {
  BindGate gate;
  std::vector<std::string> ran;
  // Work handed over before the gate settles is only stored, and later runs in the order it was
  // queued.
  gate.when_settled([&] { ran.push_back("page load"); });
  gate.when_settled([&] { ran.push_back("reload"); });
  EXPECT_TRUE(ran.empty());

  gate.settle();
  EXPECT_EQ(ran, (std::vector<std::string>{"page load", "reload"}));
  // Settling again must not repeat work that has already run.
  gate.settle();
  EXPECT_EQ(ran.size(), 2u);

  // Once settled, the gate runs new work within the call itself, so the result can be checked on
  // the next line.
  gate.when_settled([&] { ran.push_back("later"); });
  EXPECT_EQ(ran.back(), "later");
}

TEST(BindGate, work_queued_while_settling_runs_too) {
  BindGate gate;
  std::vector<std::string> ran;
  // The callback calls back into the gate while it is settling, so the gate must neither block on
  // itself nor lose the new entry.
  gate.when_settled([&] {
    ran.push_back("first");
    gate.when_settled([&] { ran.push_back("queued from inside"); });
  });
  gate.settle();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "queued from inside"}));
}

}  // namespace
}  // namespace quillop::app::control_plane_task
