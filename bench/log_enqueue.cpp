// The unified log's caller cost against appending the same line with fprintf to a shared
// file, from 8 threads. The log's caller formats the line and offers it to the bounded
// queue; it never waits for the disk (a full queue drops and counts the line).

#include "log/log_entry.hpp"
#include "log/log_writer.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using quillop::log::LogEntry;
using quillop::log::LogLevel;

fs::path bench_dir() {
  static fs::path const dir = [] {
    auto path = fs::temp_directory_path() / "quillop-bench-log";
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
  }();
  return dir;
}

LogEntry sample_entry() {
  LogEntry entry;
  entry.level = LogLevel::info;
  entry.message = "[sidecar] session sidecar ready on port 31416 after 412ms (generation 7)";
  entry.timestamp = "2025-03-04 09:05:07.042";
  return entry;
}

quillop::log::LogWriter& writer() {
  static auto* instance = new quillop::log::LogWriter({.logs_dir = bench_dir() / "unified"});
  return *instance;
}

std::FILE* shared_file() {
  static std::FILE* file = std::fopen((bench_dir() / "fprintf.log").c_str(), "a");
  return file;
}

void BM_LogEnqueue(benchmark::State& state) {
  LogEntry const entry = sample_entry();
  auto& queue = writer();
  std::int64_t dropped = 0;
  for (auto _ : state) {
    if (queue.offer(quillop::log::format_log_line(entry)) == quillop::log::Offer::dropped) ++dropped;
  }
  state.counters["dropped_share"] =
      benchmark::Counter(static_cast<double>(dropped) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)),
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_LogEnqueue)->Threads(8)->UseRealTime();

void BM_FprintfToFile(benchmark::State& state) {
  LogEntry const entry = sample_entry();
  std::FILE* file = shared_file();
  for (auto _ : state) {
    std::fprintf(file, "%s [VESK ] [%s] %s\n", entry.timestamp.c_str(), "INFO ", entry.message.c_str());
  }
}
BENCHMARK(BM_FprintfToFile)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
