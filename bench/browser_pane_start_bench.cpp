// A browser pane's start against a bare child webview, in one run, as a ratio: the time from
// `BrowserManager::create` to the pane's first "loading" false (its scripts installed, its
// hooks run, the event emitted) against `add_child_webview` of a bare webview to its page-load
// hook's finish, both loading the same local page; the median of 20 of each, taken in turns.
// Goal: at most 1.2x. Needs a display: run under `xvfb-run -a build/bench/programs/browser_pane_start_bench`.

#include "browser/manager.hpp"
#include "framework/app.hpp"
#include "framework/gtk_module.hpp"
#include "gtk_bench_app.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quillop;
using Clock = std::chrono::steady_clock;

// Even, so each of the two running orders gets ten rounds.
constexpr int kRounds = 20;

// Hands page-load completions to the waiting driver thread. Labels are never removed, so one that
// arrives before its wait begins is not lost. For the same reason each load needs a label of its
// own: a reused one would end the wait at once and record a far too short time.
struct Finished {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> labels;
  // Adding a label twice changes nothing. The lock is released before the notify, so a woken
  // waiter can take the mutex straight away.
  void add(std::string label) {
    {
      std::lock_guard lock(mutex);
      labels.insert(std::move(label));
    }
    changed.notify_all();
  }
  // False means the label did not arrive within 60 seconds; callers count that as a failure and
  // record no sample.
  bool wait(std::string const& label) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return labels.contains(label); });
  }
};

// Sorts its own copy. With 20 values it takes index 10, the upper of the two middle ones. The list
// must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (auto opened = framework::open_gtk_display(); !opened) {
    std::fprintf(stderr, "browser_pane_start_bench needs a display (run it under xvfb-run -a): %s\n", opened.error().c_str());
    return 1;
  }
  auto scratch = std::filesystem::temp_directory_path() / fmt::format("quillop-pane-bench-{}", ::getpid());
  std::filesystem::create_directories(scratch);
  auto const page = scratch / "page.html";
  // The temporary stream closes at the end of this statement, so the page is fully written before
  // a webview loads it.
  std::ofstream(page) << "<!doctype html><html><head><title>Bench</title></head><body><main><h1>Bench</h1><p>"
                      << std::string(2000, 'x') << "</p><a href=\"https://example.test/\">link</a></main></body></html>";
  std::string const url = "file://" + page.string();
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "bench"});
  runtime::SystemClock clock;
  sidecar::shutdown::UpdateGate gate;
  auto manager = std::make_shared<browser::BrowserManager>(clock, gate);
  Finished finished;
  // Declared after the runtime, the manager and `finished`, so that a join in its destructor
  // happens while those still exist.
  std::jthread driver;
  int failures = 0;

  framework::Builder builder;
  builder.setup([&](framework::App& app) -> std::expected<void, std::string> {
    auto handle = app.handle();
    framework::WindowAttributes window;
    window.label = "main";
    window.inner_size = {1200, 800};
    window.url = "blank.html";
    if (auto made = handle.create_window(window); !made) return std::unexpected(made.error());
    // Turns the event `browser:loading:p3` with payload false into the label `browser-p3`, which
    // `pane(3)` waits for. Payload true is ignored.
    handle.events().add_sink([&](framework::EmittedEvent const& event) {
      if (event.name.starts_with("browser:loading:") && event.payload == false)
        finished.add(fmt::format("browser-{}", std::string_view(event.name).substr(std::string_view("browser:loading:").size())));
    });
    // `handle` is copied because it is local to the setup callback, which returns while this
    // thread may still be running; the captured references are to locals of `main`. The blocking
    // waits happen here, not in the callback.
    driver = std::jthread([&, handle] {
      std::vector<double> pane_ms, bare_ms;
      auto pane = [&](int round) {
        std::string const tab = fmt::format("p{}", round);
        auto const start = Clock::now();
        auto created = runtime.block_on(manager->create(handle, tab, url, {0, 0, 600, 400}));
        if (!created || !finished.wait(fmt::format("browser-{}", tab))) {
          ++failures;
          return;
        }
        // The sample is taken before the close, so teardown is not measured.
        pane_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        runtime.block_on(manager->close(handle, tab));
      };
      auto bare = [&](int round) {
        std::string const label = fmt::format("bare{}", round);
        framework::WebviewAttributes attributes;
        attributes.label = label;
        attributes.url = url;
        attributes.on_page_load = [&](std::string const& which, framework::PageLoadStage stage, std::string const&) {
          if (stage == framework::PageLoadStage::finished) finished.add(which);
        };
        auto const start = Clock::now();
        auto added = handle.add_child_webview("main", std::move(attributes), {0, 0, 600, 400});
        if (!added || !finished.wait(label)) {
          ++failures;
          return;
        }
        bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        handle.close_webview(label);
      };
      // One of each to warm the web process, then the measured rounds in turns.
      pane(1000);
      bare(1000);
      // Drops the warm-up samples but not their failures. Round number 1000 lies outside 0 to 19,
      // so warm-up labels cannot match measured ones.
      pane_ms.clear();
      bare_ms.clear();
      for (int round = 0; round < kRounds; ++round) {
        // Swapping the order each round spreads drift and any advantage of going second over both
        // sides.
        if (round % 2 == 0) {
          pane(round);
          bare(round);
        } else {
          bare(round);
          pane(round);
        }
      }
      // Failed rounds leave no sample, so either list can be shorter than `kRounds` or empty.
      if (!pane_ms.empty() && !bare_ms.empty()) {
        double const pane_median = median(pane_ms), bare_median = median(bare_ms);
        std::printf("create to first loading false: pane median %.1f ms, bare child webview median %.1f ms, ratio %.2fx "
                    "(goal <= 1.2x; %d rounds, %d failures)\n",
                    pane_median, bare_median, pane_median / bare_median, kRounds, failures);
      } else {
        std::printf("no measurement (%d failures)\n", failures);
      }
      std::fflush(stdout);
      handle.request_exit(0);
    });
    return {};
  });
  int const code = bench::run_gtk_bench_app(builder, runtime, scratch, driver);
  // A single failure gives status 1, even when a ratio was printed.
  return failures == 0 ? code : 1;
}
