// The staged application over a home with chat history: the start-up pass indexes the
// visible sessions, the watcher starts after it, and a line appended while the application
// runs is indexed by the watcher within a few seconds.

#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quillop::integration {
namespace {

using namespace std::chrono_literals;

TEST(SearchSessionApp, IndexesHistoryAtStartAndAnAppendWhileRunning) {
  TemporaryHome home;
  // Three sessions, of which two count: "draft" is still in the state "prepared" and is left out,
  // so the log below must say 2. "zh" has no lastActiveAt and is indexed all the same.
  home.write(".quillop/sessions.json",
             R"([{"id":"en","title":"Planning","lastActiveAt":"2026-01-01T00:00:00Z"},)"
             R"({"id":"zh","title":"数据库"},)"
             R"({"id":"draft","title":"Prepared","materializationState":"prepared"}])");
  home.write(".quillop/sessions/en.jsonl",
             R"({"id":"m1","role":"user","content":"We need to refactor the parser before Friday"})" "\n");
  home.write(".quillop/sessions/zh.jsonl", R"({"id":"m2","role":"user","content":"我们需要优化数据库索引的性能"})" "\n");
  // The draft has a line of its own, so it cannot be passed over merely for lack of a file.
  home.write(".quillop/sessions/draft.jsonl", R"({"id":"m3","role":"user","content":"hidden words"})" "\n");

  std::unique_ptr<AppProcess> app;
  LaunchOptions options;
  // Debounce and longest wait 0.5 s instead of 5 s.
  options.environment = {{"QUILLOP_SEARCH_TIMING_SCALE", "0.1"}};
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, std::move(options)));

  // The debounce in the text is the scaled one, 5 s times 0.1, so this line also shows that the
  // setting took effect.
  std::string const started = "[search] session watcher started (debounce=500ms, dir=\"" +
                              (home.data() / "sessions").string() + "\")";
  ASSERT_TRUE(eventually([&] { return day_logs(home).find(started) != std::string::npos; }))
      << day_logs(home);
  // Taken after the watcher's line has appeared, so the lines of the pass before it are already in
  // this copy.
  std::string const logs = day_logs(home);
  auto const begin = logs.find("[search] Starting background session indexing...");
  auto const complete = logs.find("[search] Background indexing complete: 2 sessions indexed in ");
  ASSERT_NE(begin, std::string::npos) << logs;
  ASSERT_NE(complete, std::string::npos) << logs;
  EXPECT_LT(begin, complete);
  EXPECT_LT(complete, logs.find(started));

  {
    // Appended only now that the watcher runs, so the start-up pass cannot have indexed it. The
    // block closes the stream, which flushes the line before the polling starts.
    std::ofstream out(home.data() / "sessions" / "en.jsonl", std::ios::app);
    out << R"({"id":"m4","role":"assistant","content":"appended while running"})" "\n";
  }
  auto const indexed = [&] {
    auto const text = day_logs(home);
    // Visits each occurrence of the phase in turn, since earlier ones may belong to other work.
    for (auto at = text.find("phase=search_reindex_incremental"); at != std::string::npos;
         at = text.find("phase=search_reindex_incremental", at + 1)) {
      // Cuts from the phase to the end of its line. Without a newline, find gives npos and substr
      // simply takes the rest of the text.
      auto const line = text.substr(at, text.find('\n', at) - at);
      // All three marks must stand on one line. The count is 1 for the appended message alone,
      // although the file now holds two.
      if (line.find("status=ok sessionId=en") != std::string::npos && line.find("count=1") != std::string::npos &&
          line.find("detail.blocked_reason=none") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(indexed)) << day_logs(home);
}

}  // namespace
}  // namespace quillop::integration
