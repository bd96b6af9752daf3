// The session history projection of a 5,000-row `sessions.json` against a plain parse of the
// same file. The watcher re-reads the whole projection once per 300 ms debounce window, so
// the projection has to stay far below that. Run: build/bench/programs/session_metadata_projection
//
// The rows are shaped like the sidecars' rows over ten workspaces: stats, usage records, a
// provider environment to redact, a few unmaterialised and maintenance rows, and one managed
// Codex draft in a hundred, whose transcript has to be read to decide whether it is shown.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "session/session_metadata.hpp"
#include "fs/file_io.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace session_metadata = quillop::session::session_metadata;

constexpr int kRows = 5000;
constexpr int kWorkspaces = 10;

boost::json::object make_row(int i) {
  std::string const id = "session-" + std::to_string(i);
  boost::json::object row{
      {"id", id},
      {"agentDir", "/home/user/projects/workspace-" + std::to_string(i % kWorkspaces)},
      {"title", "Conversation number " + std::to_string(i) + " about the parser and its tests"},
      {"titleSource", i % 3 == 0 ? "user" : "auto"},
      {"createdAt", "2026-11-0" + std::to_string(1 + i % 9) + "T10:00:00.000Z"},
      {"updatedAt", "2026-12-0" + std::to_string(1 + i % 9) + "T12:34:56.789Z"},
      {"lastMessagePreview",
       "The tests pass now; the remaining failure was a missing trailing newline."},
      {"providerEnvJson",
       boost::json::object{{"OPENAI_API_KEY", "sk-0123456789abcdef"}, {"BASE_URL", "https://x"}}},
      {"stats", boost::json::object{{"messageCount", 12 + i % 40},
                                    {"totalInputTokens", 120000 + i},
                                    {"totalOutputTokens", 8000 + i},
                                    {"totalCacheReadTokens", 50000},
                                    {"totalCacheCreationTokens", 1000}}},
      {"runtimeUsageTotals", boost::json::object{{"inputTokens", 1000}, {"outputTokens", 200}}},
      {"providerExecutionIdentity",
       boost::json::object{{"kind", "builtin"}, {"providerId", "anthropic"}}},
      {"origin", boost::json::object{{"kind", "desktop"}}},
      {"favorite", i % 17 == 0},
  };
  if (i % 100 == 7) {
    // A managed Codex draft: only its transcript decides.
    row = boost::json::object{
        {"id", id},
        {"agentDir", "/home/user/projects/workspace-" + std::to_string(i % kWorkspaces)},
        {"title", "New Chat"},
        {"providerExecutionIdentity", boost::json::object{{"kind", "runtime-backed-provider"},
                                                          {"providerId", "codex-sub"},
                                                          {"runtime", "codex"},
                                                          {"runtimeSource", "managed-provider"}}},
        {"origin", boost::json::object{{"kind", "desktop"}}},
    };
  } else if (i % 100 == 13) {
    row["materializationState"] = "prepared";
  } else if (i % 100 == 29) {
    row["systemMaintenanceKind"] = "memory_molt";
  }
  return row;
}

// A scratch home with the index and the drafts' transcripts; removed at exit.
struct Home {
  fs::path path;
  std::size_t bytes = 0;

  Home() {
    std::string pattern = (fs::temp_directory_path() / "quillop-bench-sessions-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    fs::path const data = path / ".quillop";
    fs::create_directories(data / "sessions");
    boost::json::array rows;
    for (int i = 0; i < kRows; ++i) {
      rows.push_back(make_row(i));
      if (i % 100 == 7) {
        std::ofstream(data / "sessions" / ("session-" + std::to_string(i) + ".jsonl"))
            << "{\"role\":\"assistant\",\"content\":\"Hello! How can I help?\"}\n";
      }
    }
    std::string const text = boost::json::serialize(rows);
    bytes = text.size();
    std::ofstream(data / "sessions.json", std::ios::binary) << text;
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path sessions_json() const { return path / ".quillop" / "sessions.json"; }
  session_metadata::HomeResolver resolver() const {
    return [home = path] { return std::optional<fs::path>(home); };
  }
};

Home const& home() {
  static Home const instance;
  return instance;
}

// The baseline: read the file and parse it into JSON values with the same reader.
void BM_plain_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto text = quillop::fs::read_file(home().sessions_json());
    auto parsed = quillop::json::parse(*text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * home().bytes));
}
BENCHMARK(BM_plain_parse)->Unit(benchmark::kMillisecond);

// Every workspace's rows: what the watcher reads after each relevant batch.
void BM_projection_all_workspaces(benchmark::State& state) {
  auto const resolver = home().resolver();
  for (auto _ : state) {
    auto rows = session_metadata::read_session_metadata(std::nullopt, resolver);
    if (!rows) state.SkipWithError(rows.error().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * home().bytes));
}
BENCHMARK(BM_projection_all_workspaces)->Unit(benchmark::kMillisecond);

// One workspace's rows: what `cmd_list_session_metadata` answers.
void BM_projection_one_workspace(benchmark::State& state) {
  auto const resolver = home().resolver();
  std::optional<std::string> const agent_dir = "/home/user/projects/workspace-3/";
  for (auto _ : state) {
    auto rows = session_metadata::read_session_metadata(agent_dir, resolver);
    if (!rows) state.SkipWithError(rows.error().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * home().bytes));
}
BENCHMARK(BM_projection_one_workspace)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
