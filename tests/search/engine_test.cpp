/*
 * Drives a SearchEngine whose indexing pass, session watcher and file index are replaced by
 * lambdas, so the tests see just the order and outcome of its own steps. The lambdas record what
 * they are asked to do in one shared Probe, and the fixture keeps that Probe, a scratch data
 * folder and a runtime. A test creates the engine, runs its background task to the end or starts
 * it detached, and then compares the counters and the captured log lines. The last test goes
 * without the fixture, because it needs creation to fail.
 */
#include "search/engine.hpp"

#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

namespace quillop::search {

namespace {

using test_support::LogCapture;
using test_support::ScratchDir;

// The counters are atomic because the pass can run on a thread of the runtime while the test reads
// them. The lambdas and the watchers share ownership, so a Probe outlives its replacement in the
// fixture.
struct Probe {
  std::atomic<int> passes = 0;
  std::atomic<int> watchers_started = 0;
  std::atomic<int> watchers_stopped = 0;
  std::filesystem::path workspaces_dir;
};

class RecordingWatcher final : public SessionWatcherHandle {
 public:
  explicit RecordingWatcher(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  // Only the first call counts: exchange returns the earlier value, so a repeated stop leaves
  // watchers_stopped as it is and a count of 1 means one watcher.
  void stop() override {
    if (!stopped_.exchange(true)) ++probe_->watchers_stopped;
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::atomic<bool> stopped_ = false;
};

EngineParts parts(std::shared_ptr<Probe> probe, SessionIndex::Refill pass) {
  EngineParts out;
  out.index_all_sessions = [probe, pass](SessionIndexState& state, std::filesystem::path const& data_dir) {
    // Counted before the pass runs, so a pass that fails or throws still counts as 1.
    ++probe->passes;
    return pass(state, data_dir);
  };
  out.spawn_session_watcher = [probe](std::filesystem::path, std::shared_ptr<SessionIndex> index, Timings const&)
      -> std::unique_ptr<SessionWatcherHandle> {
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and would not compile
    // in a lambda that returns a handle.
    EXPECT_NE(index, nullptr);
    ++probe->watchers_started;
    return std::make_unique<RecordingWatcher>(probe);
  };
  // The manager's type belongs to the file index; here only the folder it is given counts.
  out.make_file_indexes = [probe](std::filesystem::path dir) -> std::shared_ptr<FileIndexManager> {
    probe->workspaces_dir = std::move(dir);
    return nullptr;
  };
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<SearchEngine> create(SessionIndex::Refill pass) {
    auto engine = SearchEngine::create(scratch_.path(), parts(probe_, std::move(pass)), Timings{}.scaled(0.01));
    // The message is evaluated only when the check fails, so error() is not called on an engine
    // that holds a value.
    EXPECT_TRUE(engine.has_value()) << engine.error();
    return engine ? *engine : nullptr;
  }

  // Blocks until the task has ended, so the log and counters can be read straight afterwards.
  void run_background(SearchEngine& engine) { runtime_.block_on(engine.background_indexing(runtime_)); }

  ScratchDir scratch_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  runtime::Runtime runtime_;
};

TEST_F(EngineTest, CreatesItsFoldersAndHandsTheWorkspacesFolderOn) {
  auto engine = create([](SessionIndexState&, std::filesystem::path const&) -> std::expected<std::uint64_t, std::string> { return 0; });
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(scratch_ / "search_index" / "sessions"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch_ / "search_index" / "workspaces"));
  // Nothing but create has run yet, so the folder was handed over during creation.
  EXPECT_EQ(probe_->workspaces_dir, scratch_ / "search_index" / "workspaces");
  EXPECT_EQ(engine->session_index()->data_dir(), scratch_.path());
}

TEST_F(EngineTest, BackgroundTaskLogsEachOutcomeAndStartsTheWatcherOnEveryRoad) {
  struct Case {
    char const* name;
    std::optional<std::string> sessions_json;  // none: no file
    SessionIndex::Refill pass;
    std::vector<std::pair<log::LogLevel, std::string>> lines;  // after the start line; regular expressions
    int passes;
  };
  // Makes a pass that touches nothing and just reports n sessions as indexed.
  auto const ok = [](std::uint64_t n) {
    return [n](SessionIndexState&, std::filesystem::path const&) -> std::expected<std::uint64_t, std::string> { return n; };
  };
  Case const cases[] = {
      {"no sessions.json", std::nullopt, ok(0),
       {{log::LogLevel::info, R"(\[search\] No sessions\.json found, skipping initial indexing)"}}, 0},
      {"pass indexes two sessions", "[]", ok(2),
       {{log::LogLevel::info, R"(\[search\] Background indexing complete: 2 sessions indexed in \d+\.\ds)"}}, 1},
      {"everything already indexed", "[]", ok(0),
       {{log::LogLevel::info, R"(\[search\] Background indexing complete: 0 sessions indexed in \d+\.\ds)"}}, 1},
      {"pass fails", "not json",
       [](SessionIndexState&, std::filesystem::path const&) -> std::expected<std::uint64_t, std::string> {
         // The pass does not read the file; this error text is what has to reappear after the
         // "failed" prefix.
         return std::unexpected(std::string("Failed to parse sessions.json: expected value at line 1 column 1"));
       },
       {{log::LogLevel::error,
         R"(\[search\] Background indexing failed: Failed to parse sessions\.json: expected value at line 1 column 1)"}},
       1},
      {"pass throws", "[]",
       [](SessionIndexState&, std::filesystem::path const&) -> std::expected<std::uint64_t, std::string> {
         // The exception must end as a log line that carries its what() text, and the watcher must
         // still start.
         throw std::runtime_error("out of memory");
       },
       {{log::LogLevel::error, R"(\[search\] Background indexing task panicked: out of memory)"}}, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one scratch folder, so each first removes the index and sessions.json left
    // by the case before it.
    std::filesystem::remove_all(scratch_ / "search_index");
    std::filesystem::remove(scratch_ / "sessions.json");
    if (c.sessions_json) test_support::write_file(scratch_ / "sessions.json", *c.sessions_json);
    // Has to come before create: parts() copies this pointer into its lambdas, and an engine made
    // earlier would go on counting in the old Probe.
    probe_ = std::make_shared<Probe>();
    auto engine = create(c.pass);
    ASSERT_NE(engine, nullptr);
    LogCapture log;
    run_background(*engine);
    auto lines = log.starting_with("[search]");
    // One start line plus the lines of the case. ASSERT, because the loop below reads lines[i +
    // 1].
    ASSERT_EQ(lines.size(), 1 + c.lines.size());
    EXPECT_EQ(lines[0], "[search] Starting background session indexing...");
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex(c.lines[i].second))) << lines[i + 1];
      EXPECT_EQ(log.level_of(lines[i + 1]), c.lines[i].first);
    }
    EXPECT_EQ(probe_->passes, c.passes);
    EXPECT_EQ(probe_->watchers_started, 1);
    EXPECT_TRUE(engine->watcher_started());
    // The watcher's count is read right after this call, so stop must have reached the watcher
    // before it returns.
    engine->stop();
    EXPECT_EQ(probe_->watchers_stopped, 1);
  }
}

TEST_F(EngineTest, AStoppedEngineStartsNoWatcher) {
  auto engine = create([](SessionIndexState&, std::filesystem::path const&) -> std::expected<std::uint64_t, std::string> { return 0; });
  // Stopping comes first; the background task still runs afterwards but must leave the watcher
  // out.
  engine->stop();
  run_background(*engine);
  EXPECT_EQ(probe_->watchers_started, 0);
}

TEST_F(EngineTest, DetachedStartRunsThePassOnTheBlockingPool) {
  test_support::write_file(scratch_ / "sessions.json", "[]");
  std::atomic<bool> on_blocking_thread = false;
  auto engine = create([&](SessionIndexState&, std::filesystem::path const&) -> std::expected<std::uint64_t, std::string> {
    // A Linux thread name takes at most 16 bytes with its terminator, so 32 are enough, and the
    // zeros leave an empty name if the call fails.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    on_blocking_thread = std::string_view(name).ends_with("-blk");
    return 0;
  });
  // Capturing begins before the start, so the completion line cannot slip by unseen.
  LogCapture log;
  engine->start_background_indexing(runtime_);
  // The flag is read only after this line appears, as the pass sets it before completion is
  // logged.
  ASSERT_TRUE(log.wait_for("[search] Background indexing complete: 0 sessions"));
  EXPECT_TRUE(on_blocking_thread);
}

TEST(EngineCreate, FailuresNameTheirStep) {
  ScratchDir scratch;
  // A plain file where the folder should go makes creating the folder fail.
  test_support::write_file(scratch / "search_index", "a file");
  auto engine = SearchEngine::create(scratch.path(), EngineParts{}, Timings{});
  ASSERT_FALSE(engine.has_value());
  EXPECT_TRUE(engine.error().starts_with("Failed to create search index dir: ")) << engine.error();

  // With a real folder here the first step succeeds, and the obstacle moves one level down to
  // "sessions".
  std::filesystem::remove(scratch / "search_index");
  std::filesystem::create_directories(scratch / "search_index");
  test_support::write_file(scratch / "search_index" / "sessions", "a file");
  engine = SearchEngine::create(scratch.path(), EngineParts{}, Timings{});
  ASSERT_FALSE(engine.has_value());
  // The text nests: the step in the engine comes first, then the error of the session index
  // itself.
  EXPECT_TRUE(engine.error().starts_with("Failed to create session index: Failed to create session index dir: ")) << engine.error();
}

}  // namespace
}  // namespace quillop::search
