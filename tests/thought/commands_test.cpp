// `cmd_thought_list` through the one dispatcher, over a store made from the fixture folder.
#include "thought/commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"
#include "support/thought_fixture.hpp"
#include "thought/thought_store.hpp"

namespace quillop::thought {
namespace {

// Runs the command against a real store over a scratch folder. The expected answers come from the
// fixture, which knows the JSON of the thoughts it wrote.
class ThoughtListCommand : public ::testing::Test {
 protected:
  // The files are written before the store is opened on the folder, and the store is handed to the
  // app so that the command can find it there.
  void SetUp() override {
    fixture_ = test_support::write_thought_fixture(scratch_.path() / "thoughts");
    harness_.app().manage(ThoughtStore::open(
        scratch_.path() / "thoughts", ThoughtStoreContext{.runtime = &runtime_, .clock = &clock_}));
  }

  // The answer as the bridge writes it (keys as held), or the error's text behind "error: ".
  std::string call(boost::json::value args) {
    auto result = harness_.call(commands(), "cmd_thought_list", std::move(args));
    if (!result) return "error: " + test_support::error_text(result);
    return boost::json::serialize(*result);
  }

  // The order of these members matters: the harness is built from the runtime, and the store
  // context holds pointers to the runtime and the clock. Members are destroyed in reverse, so the
  // harness goes before either of them.
  test_support::ScratchDir scratch_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "thcmd"}};
  test_support::CommandHarness harness_{runtime_};
  test_support::ThoughtFixture fixture_;
};

// Compares serialized text, so the order of keys and thoughts counts too. A missing, null or empty
// filter gives the same answer, the active thoughts. A limit of 0 means no results, whereas a null
// limit sets none, and an unknown key such as "other" is ignored.
TEST_F(ThoughtListCommand, answers_the_filtered_thoughts_in_their_json_form) {
  struct Case {
    std::string_view args;
    std::string answer;
  };
  std::vector<Case> const cases = {
      {"{}", fixture_.active_json},
      {R"({"filter":null})", fixture_.active_json},
      {R"({"filter":{}})", fixture_.active_json},
      {R"({"filter":{"tag":"WORK"}})", fixture_.work_json},
      {R"({"filter":{"limit":0}})", "[]"},
      {R"({"filter":{"archived":"all"}})", fixture_.all_json},
      {R"({"filter":{"tag":null,"query":"plan","limit":null,"archived":"active","other":1}})",
       "[" + fixture_.lf_json + "]"},
  };
  for (auto const& item : cases)
    EXPECT_EQ(call(boost::json::parse(item.args)), item.answer) << item.args;
}

// The error begins with a fixed text naming the argument and the command, followed by the reason.
// Each kind of misfit has its own reason: an unknown variant, a number out of range, a wrong type
// inside the filter, and a filter that is no object.
TEST_F(ThoughtListCommand, refuses_a_filter_it_cannot_read_before_listing) {
  struct Case {
    std::string_view args;
    std::string_view inner;
  };
  std::vector<Case> const cases = {
      {R"({"filter":{"archived":"old"}})",
       "unknown variant `old`, expected one of `active`, `archived`, `all`"},
      {R"({"filter":{"limit":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"filter":{"tag":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"filter":"all"})", "expected struct ThoughtListFilter"},
  };
  for (auto const& item : cases) {
    // A call that went through would return a JSON array, which fails the prefix check below.
    auto const answer = call(boost::json::parse(item.args));
    EXPECT_TRUE(answer.starts_with("error: invalid args `filter` for command `cmd_thought_list`: "))
        << answer;
    EXPECT_NE(answer.find(item.inner), std::string::npos) << answer;
  }
}

// A plain TEST, because the fixture class would register a store in its SetUp. Nothing is managed
// in this app, so the command answers with its own error, without the prefix used for invalid
// arguments.
TEST(ThoughtListCommandWithoutStore, says_the_store_is_missing) {
  runtime::Runtime runtime(
      runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "thnone"});
  test_support::CommandHarness harness(runtime);
  auto result = harness.call(commands(), "cmd_thought_list", boost::json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(test_support::error_text(result), "thought store not initialized");
}

}  // namespace
}  // namespace quillop::thought
