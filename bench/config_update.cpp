// A locked update of a 100 KB config.json against writing the same bytes raw (write, fsync,
// rename). The update adds the lock folder, reading, parsing, normalising, comparing,
// serialising and the folder flush; the benchmarks after the update's own measure those
// steps one at a time, so the part of the update that no code change can remove is known.

#include "config/config_io.hpp"
#include "config/config_json.hpp"
#include "fs/file_io.hpp"
#include "json/json.hpp"
#include "fs/file_lock.hpp"
#include "text/utf8.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  static fs::path const dir = [] {
    auto path = fs::temp_directory_path() / "quillop-bench-config";
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
  }();
  return dir;
}

boost::json::value large_config() {
  boost::json::object config;
  for (int i = 0; i < 800; ++i) {
    boost::json::object agent;
    agent["name"] = "agent " + std::to_string(i);
    agent["prompt"] = std::string(60, 'p');
    agent["limit"] = i * 1000;
    config["agent-" + std::to_string(i)] = agent;
  }
  config["appearanceMode"] = "system";
  config["themeId"] = "quillop-default";
  config["themeSelectionExplicit"] = false;
  config["forceWakeLock"] = false;
  return config;
}

void BM_WithConfigLockUpdate(benchmark::State& state) {
  auto const path = bench_dir() / "locked" / "config.json";
  fs::create_directories(path.parent_path());
  std::string const bytes = quillop::config::config_io::write_config_text(large_config());
  std::FILE* out = std::fopen(path.c_str(), "w");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  bool flag = false;
  for (auto _ : state) {
    flag = !flag;
    auto result = quillop::config::config_io::with_config_lock(
        path, quillop::config::config_io::Backup::no, [flag](boost::json::value& config) -> std::expected<void, std::string> {
          config.as_object()["forceWakeLock"] = flag;
          return {};
        });
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WithConfigLockUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWriteFsyncRename(benchmark::State& state) {
  auto const dir = bench_dir() / "raw";
  fs::create_directories(dir);
  std::string const bytes = quillop::config::config_io::write_config_text(large_config());
  auto const temporary = dir / "config.json.tmp";
  auto const target = dir / "config.json";
  for (auto _ : state) {
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), target.c_str());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RawWriteFsyncRename)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same raw write plus the folder flush that makes the rename durable.
void BM_RawWriteFsyncRenameFsyncDir(benchmark::State& state) {
  auto const dir = bench_dir() / "raw-dir";
  fs::create_directories(dir);
  std::string const bytes = quillop::config::config_io::write_config_text(large_config());
  auto const temporary = dir / "config.json.tmp";
  auto const target = dir / "config.json";
  for (auto _ : state) {
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), target.c_str());
    int const folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(folder);
    ::close(folder);
  }
}
BENCHMARK(BM_RawWriteFsyncRenameFsyncDir)->Unit(benchmark::kMillisecond)->UseRealTime();

// The update's work without any file: parse, normalise, copy, change, compare, serialise.
void BM_UpdateWithoutFiles(benchmark::State& state) {
  std::string const bytes = quillop::config::config_io::write_config_text(large_config());
  bool flag = false;
  for (auto _ : state) {
    auto value = quillop::config::config_io::parse_config_text(bytes);
    quillop::config::config_io::normalize_theme_fields(*value);
    boost::json::value const before = *value;
    flag = !flag;
    value->as_object()["forceWakeLock"] = flag;
    quillop::config::config_io::normalize_theme_fields(*value);
    benchmark::DoNotOptimize(*value == before);
    benchmark::DoNotOptimize(quillop::config::config_io::write_config_text(*value));
  }
}
BENCHMARK(BM_UpdateWithoutFiles)->Unit(benchmark::kMillisecond);

// The steps of the update one by one, on the same file.

// Taking and releasing the lock folder with nothing done under it.
void BM_StepLockFolder(benchmark::State& state) {
  auto const dir = bench_dir() / "lock-only";
  fs::create_directories(dir);
  auto const lock = dir / "config.json.lock";
  for (auto _ : state) {
    auto held = quillop::fs::file_lock::with_file_lock_blocking(
        lock, quillop::config::config_io::kConfigLockOptions,
        []() -> std::expected<int, quillop::fs::file_lock::FileLockError> { return 0; });
    if (!held) state.SkipWithError(held.error().text().c_str());
  }
}
BENCHMARK(BM_StepLockFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StepReadFile(benchmark::State& state) {
  auto const path = bench_dir() / "read" / "config.json";
  fs::create_directories(path.parent_path());
  std::string const bytes = quillop::config::config_io::write_config_text(large_config());
  if (!quillop::fs::write_file_atomically(path, bytes, quillop::fs::Durability::none)) state.SkipWithError("write");
  for (auto _ : state) benchmark::DoNotOptimize(quillop::fs::read_file(path));
}
BENCHMARK(BM_StepReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StepValidUtf8(benchmark::State& state) {
  std::string const bytes = quillop::config::config_io::write_config_text(large_config());
  for (auto _ : state) benchmark::DoNotOptimize(quillop::text::is_valid_utf8(bytes));
}
BENCHMARK(BM_StepValidUtf8)->Unit(benchmark::kMillisecond);

void BM_StepParse(benchmark::State& state) {
  std::string const bytes = quillop::config::config_io::write_config_text(large_config());
  for (auto _ : state) benchmark::DoNotOptimize(quillop::config::config_io::parse_config_text(bytes));
}
BENCHMARK(BM_StepParse)->Unit(benchmark::kMillisecond);

// As the update parses a file that is not its own last text: onto an arena of the value's own.
void BM_StepParseToArena(benchmark::State& state) {
  std::string const bytes = quillop::config::config_io::write_config_text(large_config());
  for (auto _ : state)
    benchmark::DoNotOptimize(quillop::config::config_io::parse_config_text(
        bytes, boost::json::make_shared_resource<boost::json::monotonic_resource>(bytes.size() * 2)));
}
BENCHMARK(BM_StepParseToArena)->Unit(benchmark::kMillisecond);

void BM_StepCopyValue(benchmark::State& state) {
  boost::json::value const config = large_config();
  for (auto _ : state) {
    boost::json::value copy = config;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StepCopyValue)->Unit(benchmark::kMillisecond);

void BM_StepCopyValueToArena(benchmark::State& state) {
  boost::json::value const config = large_config();
  for (auto _ : state) {
    boost::json::value copy(config, boost::json::make_shared_resource<boost::json::monotonic_resource>(256 * 1024));
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StepCopyValueToArena)->Unit(benchmark::kMillisecond);

// The copy the update keeps beside the text it wrote, in place of a parse of that text.
void BM_StepReadBack(benchmark::State& state) {
  auto const config = quillop::config::config_io::parse_config_text(quillop::config::config_io::write_config_text(large_config()));
  for (auto _ : state)
    benchmark::DoNotOptimize(quillop::json::read_back_value(
        *config, boost::json::make_shared_resource<boost::json::monotonic_resource>(256 * 1024)));
}
BENCHMARK(BM_StepReadBack)->Unit(benchmark::kMillisecond);

// The value as the update holds it, read from the file (keys in order), and as built in
// memory (keys in insertion order, sorted while written).
void BM_StepSerialize(benchmark::State& state) {
  auto const config = quillop::config::config_io::parse_config_text(quillop::config::config_io::write_config_text(large_config()));
  for (auto _ : state) benchmark::DoNotOptimize(quillop::config::config_io::write_config_text(*config));
}
BENCHMARK(BM_StepSerialize)->Unit(benchmark::kMillisecond);

void BM_StepSerializeUnsorted(benchmark::State& state) {
  boost::json::value const config = large_config();
  for (auto _ : state) benchmark::DoNotOptimize(quillop::config::config_io::write_config_text(config));
}
BENCHMARK(BM_StepSerializeUnsorted)->Unit(benchmark::kMillisecond);

// The write as the update makes it: the fixed temporary, flushed, renamed, the folder flushed.
void BM_StepStagedWrite(benchmark::State& state) {
  auto const path = bench_dir() / "staged" / "config.json";
  fs::create_directories(path.parent_path());
  std::string const bytes = quillop::config::config_io::write_config_text(large_config());
  for (auto _ : state) {
    auto written = quillop::fs::write_file_atomically(
        path, bytes,
        {.durability = quillop::fs::Durability::file_and_folder, .mode = 0600, .locked_temporary_suffix = ".tmp.vesk"});
    if (!written) state.SkipWithError("write");
  }
}
BENCHMARK(BM_StepStagedWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
