// The workspace watcher, in one run.
//
// Start: `WorkspaceWatchers::start` on a tree of 100,000 files in 2,000 folders (40 folders of
// 50 folders of 50 files), against a plain recursive listing of the same tree, once with the
// standard library's recursive iterator and once with openat + readdir. The watch start lists
// the same entries and adds one inotify watch per folder; the goal is at most three times the
// listing.
//
// Latency: a bridge client of an in-process application watches a folder with a 100 ms
// debounce, then writes a file 200 times, each time waiting for the change event; p50 and p99
// of write-to-event in milliseconds (goal p99 <= 150 ms: the debounce plus at most half of it).

#include "app/ipc_table.hpp"
#include "framework/app.hpp"
#include "framework/unix_socket.hpp"
#include "line_reader.hpp"
#include "runtime/runtime.hpp"
#include "workspace_files/watch_commands.hpp"
#include "workspace_files/watcher.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace unix_socket = quillop::framework::unix_socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path make_scratch(char const* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  return fs::canonical(::mkdtemp(pattern.data()));
}

// 40 x 50 folders of 50 files each, made once for the whole run.
fs::path const& tree() {
  static fs::path const root = [] {
    fs::path folder = make_scratch("quillop-watch-tree");
    for (int top = 0; top < 40; ++top)
      for (int sub = 0; sub < 50; ++sub) {
        fs::path const leaf = folder / ("dir" + std::to_string(top)) / ("sub" + std::to_string(sub));
        fs::create_directories(leaf);
        for (int file = 0; file < 50; ++file) std::ofstream(leaf / ("file" + std::to_string(file) + ".txt")) << file;
      }
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(tree(), ignored);
    });
    return folder;
  }();
  return root;
}

void listing_recursive_iterator(benchmark::State& state) {
  fs::path const& root = tree();
  for (auto _ : state) {
    std::size_t entries = 0;
    std::error_code error;
    for (auto walk = fs::recursive_directory_iterator(root, error); !error && walk != fs::recursive_directory_iterator();
         walk.increment(error)) {
      ++entries;
      benchmark::DoNotOptimize(walk->is_directory(error));
    }
    state.counters["entries"] = static_cast<double>(entries);
  }
}

std::size_t list_with_readdir(int folder_fd) {
  DIR* folder = ::fdopendir(folder_fd);
  if (folder == nullptr) return 0;
  std::size_t entries = 0;
  while (dirent* entry = ::readdir(folder)) {
    std::string_view const name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    if (entry->d_type == DT_DIR) {
      int const child = ::openat(::dirfd(folder), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (child >= 0) entries += list_with_readdir(child);
    }
  }
  ::closedir(folder);
  return entries;
}

void listing_readdir(benchmark::State& state) {
  fs::path const& root = tree();
  for (auto _ : state) {
    std::size_t const entries = list_with_readdir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    state.counters["entries"] = static_cast<double>(entries);
  }
}

void watch_start(benchmark::State& state) {
  fs::path const& root = tree();
  quillop::workspace_files::WorkspaceWatchers watchers(
      quillop::workspace_files::Timings{},
      [](std::string const&, std::string const&) -> std::expected<void, std::string> { return {}; });
  for (auto _ : state) {
    auto handle = watchers.start(root.string());
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      break;
    }
    state.PauseTiming();
    watchers.stop(handle->token);
    state.ResumeTiming();
  }
}

// Reads frames until the answer to `id` or the event `name`; the frame, or null when the
// connection closed.
boost::json::object next_frame(bench::LineReader<65536>& reader, std::optional<int> id, std::string const& name) {
  std::string line;
  while (reader.next(line)) {
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) continue;
    auto& frame = value.as_object();
    if (id && frame.contains("id") && frame.at("id") == *id) return frame;
    if (!id && frame.contains("event") && frame.at("event") == name.c_str()) return frame;
  }
  return {};
}

void write_to_event_latency(benchmark::State& state) {
  fs::path const bridge = make_scratch("quillop-watch-bridge");
  fs::path const workspace = make_scratch("quillop-watch-workspace");
  quillop::runtime::Runtime runtime;
  quillop::framework::Builder builder;
  builder.invoke_handler(quillop::app::invoke_command);
  auto app = builder.build(
      {.package = {"Quillop", "1", "bench"}, .bridge_folder = bridge, .log_folder = {}, .runtime = &runtime});
  quillop::workspace_files::Timings timings;
  timings.watch_debounce = 100ms;
  auto handle = (*app)->handle();
  handle.manage(std::make_shared<quillop::workspace_files::WorkspaceWatchers>(
      timings, quillop::workspace_files::app_change_emitter(handle.downgrade())));
  int code = 0;
  std::thread runner([&] { code = (*app)->run([](auto const&, auto&) {}); });
  std::expected<int, std::string> fd = std::unexpected(std::string());
  while (!(fd = unix_socket::connect_to(bridge / "ipc.sock"))) std::this_thread::sleep_for(5ms);

  bench::LineReader<65536> reader(*fd);
  boost::json::object request{{"id", 1},
                              {"cmd", "cmd_workspace_watch_start"},
                              {"args", boost::json::object{{"workspace", workspace.string()}}}};
  unix_socket::write_all(*fd, boost::json::serialize(request) + "\n");
  auto answer = next_frame(reader, 1, {});
  std::vector<double> milliseconds;
  if (answer.contains("result")) {
    std::string const event = "workspace:files-changed:" +
                              std::string(answer.at("result").as_object().at("eventKey").as_string());
    for (auto _ : state) {
      for (int i = 0; i < 200; ++i) {
        auto const began = Clock::now();
        std::ofstream(workspace / "changed.txt") << i;
        if (next_frame(reader, std::nullopt, event).empty()) {
          state.SkipWithError("the connection closed");
          break;
        }
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
    }
  } else {
    state.SkipWithError(boost::json::serialize(answer).c_str());
  }
  if (!milliseconds.empty()) {
    std::ranges::sort(milliseconds);
    state.counters["p50_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["p99_ms"] = milliseconds[milliseconds.size() * 99 / 100];
    state.counters["max_ms"] = milliseconds.back();
  }
  ::close(*fd);
  handle.request_exit(0);
  runner.join();
  std::error_code ignored;
  fs::remove_all(bridge, ignored);
  fs::remove_all(workspace, ignored);
}

BENCHMARK(listing_recursive_iterator)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(listing_readdir)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(watch_start)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(write_to_event_latency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
