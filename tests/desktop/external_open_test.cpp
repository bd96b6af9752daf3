#include "desktop/external_open.hpp"

#include "framework/shell_open.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quillop::desktop {
namespace {

// Sign-in and share links carry codes and tokens in their query and fragment, and an address
// may carry a password: a failed open names the address without them.
TEST(ExternalOpen, a_failed_open_is_logged_without_query_fragment_or_user) {
  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  harness.app().manage(std::make_shared<framework::ShellOpen>("/nonexistent/quillop-opener"));
  test_support::LogCapture logs;
  spawn_external_open(harness.app(), "https://u:pw9@app.test/cb?code=c0de7#access_token=t0k7");
  auto const lines = logs.starting_with("[browser] spawn_external_open failed for ");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("[browser] spawn_external_open failed for https://app.test/cb: ")) << lines[0];
  for (auto secret : {"pw9", "c0de7", "t0k7"}) EXPECT_FALSE(logs.contains(secret)) << secret;
}

}  // namespace
}  // namespace quillop::desktop
