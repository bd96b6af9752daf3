// The memory maintenance scans and writes against what their work cannot avoid:
// - `collect_candidates` over a session list of 5,000 rows, 1,000 of them in the workspace
//   with 200-line transcripts, against reading the same files and parsing every line with
//   boost::json::parse (goal: within 1.5 at the median);
// - the marker step on the same 5,000 rows against parsing them, writing them pretty, and
//   the flushed temporary, rename and folder flush of the bytes the step writes (goal: within
//   1.2).
// Run: build/<tree>/programs/memory_candidates_bench [samples]
//
// The program points HOME at a temporary folder of its own and removes it.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "disk_baseline.hpp"
#include "fs/file_io.hpp"
#include "fs/file_lock.hpp"
#include "json/json.hpp"
#include "memory_auto_update/candidates.hpp"
#include "memory_evolution/markers.hpp"
#include "runtime/clock.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;
namespace mau = quillop::memory_auto_update;
namespace evolution = quillop::memory_evolution;

constexpr int kRows = 5000;
constexpr int kInWorkspace = 1000;
constexpr int kLines = 200;

// Built by appending: g++ 12 warns falsely on "s" + std::to_string(i) + ".jsonl".
std::string transcript_name(int index) {
  std::string name = "s";
  name += std::to_string(index);
  name += ".jsonl";
  return name;
}

void put(fs::path const& path, std::string const& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string session_list(bool with_tasks) {
  std::string text = "[";
  for (int i = 0; i < kRows; ++i) {
    if (i) text += ",";
    text += "{\"id\":\"s" + std::to_string(i) + "\",\"title\":\"A session title\",\"agentDir\":\"" +
            (i % 5 == 0 ? "/work/w" : "/work/other" + std::to_string(i % 7)) +
            "\",\"lastActiveAt\":\"2023-11-14T20:00:00Z\",\"source\":\"desktop\",\"stats\":{"
            "\"messageCount\":200}";
    if (with_tasks) text += std::string(",\"cronTaskId\":\"") + (i % 2 ? "g1" : "x") + "\"";
    text += "}";
  }
  return text + "]";
}

std::string transcript() {
  std::string text;
  for (int line = 0; line < kLines; ++line) {
    bool const user = line % 2 == 0;
    text += std::string("{\"id\":\"m") + std::to_string(line) + "\",\"role\":\"" +
            (user ? "user" : "assistant") +
            "\",\"timestamp\":\"2023-11-14T18:" + (line < 100 ? "0" : "1") +
            std::to_string(line % 10) +
            ":00Z\",\"content\":[{\"type\":\"text\",\"text\":\"Here is a message of moderate "
            "length, as people "
            "and assistants write them in a chat about a project.\"}]}\n";
  }
  return text;
}

// What the scan must at least do: read every transcript of the workspace and parse its lines.
std::size_t parse_lines(fs::path const& sessions) {
  std::size_t parsed = 0;
  for (int i = 0; i < kRows; i += 5) {
    auto text = quillop::fs::read_file(sessions / transcript_name(i));
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto const end = rest.find('\n');
      auto const line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      boost::system::error_code error;
      auto value = boost::json::parse(line, error);
      if (!error && value.is_object()) ++parsed;
    }
  }
  return parsed;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  int const samples = argc > 1 ? std::atoi(argv[1]) : 20;
  fs::path const home =
      fs::temp_directory_path() / ("memory-candidates-bench-" + std::to_string(::getpid()));
  fs::path const data = home / ".quillop";
  fs::create_directories(data / "sessions");
  ::setenv("HOME", home.c_str(), 1);
  put(data / "sessions.json", session_list(false));
  std::string const lines = transcript();
  for (int i = 0; i < kRows; i += 5) put(data / "sessions" / transcript_name(i), lines);

  // The clock an hour after the last message: every session of the workspace is due.
  quillop::runtime::ManualClock clock(std::chrono::milliseconds(0),
                                      std::chrono::milliseconds(1'699'990'000'000));
  quillop::agent_config::MemoryAutoUpdateConfig settings;
  std::vector<double> scan_ms, parse_ms;
  std::size_t candidates = 0, parsed = 0;
  for (int i = 0; i < samples; ++i) {
    mau::MemoryUpdateBatchSummary summary;
    auto start = std::chrono::steady_clock::now();
    candidates = mau::collect_candidates("/work/w", settings, summary, clock).size();
    scan_ms.push_back(millis_since(start));
    start = std::chrono::steady_clock::now();
    auto list = quillop::fs::read_file(data / "sessions.json");
    boost::json::value rows = boost::json::parse(*list);
    parsed = parse_lines(data / "sessions") + rows.as_array().size();
    parse_ms.push_back(millis_since(start));
  }

  std::string const marked_list = session_list(true);
  evolution::MarkerMap const markers{{"g1", "memory_gardener"}};
  auto const files = evolution::SessionListFiles::in(data);
  quillop::fs::file_lock::FileLockOptions const lock{
      std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::milliseconds(50)};
  std::vector<double> mark_ms, write_ms;
  std::size_t marked = 0;
  for (int i = 0; i < samples; ++i) {
    put(files.sessions_json, marked_list);
    auto start = std::chrono::steady_clock::now();
    auto step = evolution::mark_session_list(files, markers, lock);
    mark_ms.push_back(millis_since(start));
    if (!step) return 1;
    marked = *step;
    // The baseline reads and writes the bytes the step wrote.
    auto const written = quillop::fs::read_file(files.sessions_json);
    put(files.sessions_json, *written);
    start = std::chrono::steady_clock::now();
    auto text = quillop::fs::read_file(files.sessions_json);
    auto value = boost::json::parse(*text);
    auto const bytes = quillop::json::serialize(value, quillop::json::Layout::pretty);
    if (!write_sync_rename(data, "sessions.json", bytes)) return 1;
    write_ms.push_back(millis_since(start));
  }

  auto const scan = percentiles(scan_ms), parse = percentiles(parse_ms);
  auto const mark = percentiles(mark_ms), write = percentiles(write_ms);
  std::printf("candidates %zu, lines parsed %zu, rows marked %zu\n", candidates, parsed, marked);
  std::printf("collect_candidates  p50 %.3f ms  p95 %.3f ms\n", scan.p50, scan.p95);
  std::printf("parse lines         p50 %.3f ms  p95 %.3f ms\n", parse.p50, parse.p95);
  std::printf("ratio at the median: %.2f (goal <= 1.5)\n", scan.p50 / parse.p50);
  std::printf("marker step         p50 %.3f ms  p95 %.3f ms\n", mark.p50, mark.p95);
  std::printf("parse+write+fsync   p50 %.3f ms  p95 %.3f ms\n", write.p50, write.p95);
  std::printf("ratio at the median: %.2f (goal <= 1.2)\n", mark.p50 / write.p50);
  fs::remove_all(home);
  return 0;
}
