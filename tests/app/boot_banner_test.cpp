/*
 * Checks the one-line start-up banner against configuration and task files written to a temporary
 * folder. Each case supplies either file or leaves it out, and the expected line is put together
 * from the fixed version and platform text, the case's facts and the folder's path. Unusable input
 * changes single facts and never stops the banner.
 */
#include "app/boot_banner.hpp"

#include "app/temporary_folder.hpp"

#include <gtest/gtest.h>

namespace quillop::app::boot_banner {
namespace {

using testing::TemporaryFolder;

TEST(BootBanner, summarises_the_configuration_and_the_scheduled_tasks) {
  struct Case {
    char const* name;
    std::optional<std::string> config;
    std::optional<std::string> tasks;
    std::string facts;  // the banner from provider= to proxy=
  };
  std::string running_scheduled = R"({"status":"running","executionMode":"scheduled"})";
  // A question mark means that no configuration could be read, whereas "none" means that it was
  // read but holds no provider given as a string. The two files are judged apart: with a broken
  // configuration the one running task still counts. In the last case the two running_scheduled
  // lines count, the final one even without a newline, and one more line brings the total to 3.
  std::vector<Case> cases = {
      {"nothing on disk", std::nullopt, std::nullopt, "provider=? mcp=0 agents=0 scheduled_tasks=0 proxy=false"},
      {"a full configuration",
       R"({"defaultProviderId":"anthropic","mcpEnabledServers":["a","b"],"agents":[{}],"proxySettings":{"enabled":true}})",
       std::nullopt, "provider=anthropic mcp=2 agents=1 scheduled_tasks=0 proxy=true"},
      {"a numeric provider and an agents object", R"({"defaultProviderId":5,"agents":{"a":1}})", std::nullopt,
       "provider=none mcp=0 agents=0 scheduled_tasks=0 proxy=false"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"defaultProviderId\":\"x\"}", std::nullopt,
       "provider=x mcp=0 agents=0 scheduled_tasks=0 proxy=false"},
      {"a configuration that is not JSON", "{oops", running_scheduled + "\n",
       "provider=? mcp=0 agents=0 scheduled_tasks=1 proxy=false"},
      {"a proxy flag that is not a boolean", R"({"proxySettings":{"enabled":"yes"}})", std::nullopt,
       "provider=none mcp=0 agents=0 scheduled_tasks=0 proxy=false"},
      {"tasks with CRLF, other states and bad lines", "{}",
       running_scheduled + "\r\n" + R"({"status":"running","executionMode":"recurring"})" + "\r\n" +
           R"({"status":"Running","executionMode":"scheduled"})" + "\n" +
           R"({"status":"running","executionMode":"once"})" + "\nnot json\n" + running_scheduled,
       "provider=none mcp=0 agents=0 scheduled_tasks=3 proxy=false"},
  };
  for (auto const& c : cases) {
    TemporaryFolder folder;
    if (c.config) folder.write("config.json", *c.config);
    if (c.tasks) folder.write("tasks.jsonl", *c.tasks);
    // The whole line is compared, so a change to the order or spacing of the fields fails each
    // case. The expected text also ties the test to a release build for 64-bit Linux.
    EXPECT_EQ(compose_boot_banner("1.25.3", folder.path),
              "[boot] v=1.25.3 build=release os=linux-x86_64 " + c.facts + " dir=" + folder.path.string())
        << c.name;
  }
}

TEST(BootBanner, without_a_home_folder_knows_nothing) {
  // Without a folder there is no path to print either, so dir shows a question mark too.
  EXPECT_EQ(compose_boot_banner("1.25.3", std::nullopt),
            "[boot] v=1.25.3 build=release os=linux-x86_64 provider=? mcp=0 agents=0 scheduled_tasks=0 proxy=false dir=?");
}

}  // namespace
}  // namespace quillop::app::boot_banner
