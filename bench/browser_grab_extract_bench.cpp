// The picker's description of one element in a page of 100,000 nodes against the same
// element in a page of 1,000, in one run, as a ratio: `extractPayload` timed inside the real
// engine, the median of 20 samples (each the mean of a batch of calls), the two pages loaded
// side by side. Goal: at most 2x, since every part of the work is bounded. Two elements are
// measured: one named by its id, and one whose selector must be proven unique by class.
// Needs a display: run under `xvfb-run -a build/bench/programs/browser_grab_extract_bench`.

#include "browser/scripts.hpp"
#include "framework/app.hpp"
#include "framework/gtk_module.hpp"
#include "gtk_bench_app.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace quillop;

struct Finished {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> labels;
  void add(std::string label) {
    {
      std::lock_guard lock(mutex);
      labels.insert(std::move(label));
    }
    changed.notify_all();
  }
  bool wait(std::string const& label) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120),
                            [&] { return labels.contains(label); });
  }
};

// A page of about `nodes` nodes: rows of a div, a span and its text, with the two measured
// elements in a toolbar in the middle of the rows.
std::string page_of(std::size_t nodes) {
  std::size_t const rows = nodes / 3;
  std::string body;
  body.reserve(rows * 48);
  for (std::size_t row = 0; row < rows; ++row) {
    if (row == rows / 2)
      body +=
          "<section class=\"toolbar\"><button id=\"target\" class=\"primary\">Pick me</button>"
          "<button class=\"only-one\" aria-label=\"Other\">Other</button></section>";
    body += fmt::format("<div class=\"row\"><span>row {}</span></div>", row);
  }
  return "<!doctype html><html><head><meta "
         "charset=\"utf-8\"><title>Bench</title></head><body><main>" +
         body + "</main></body></html>";
}

std::expected<boost::json::value, std::string> evaluate(framework::AppHandle const& app,
                                                        std::string const& label,
                                                        std::string script) {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<boost::json::value, std::string>> answer;
  app.evaluate_script(label, std::move(script),
                      [&](std::expected<boost::json::value, std::string> result) {
                        std::lock_guard lock(mutex);
                        answer = std::move(result);
                        changed.notify_all();
                      });
  std::unique_lock lock(mutex);
  if (!changed.wait_for(lock, std::chrono::seconds(300), [&] { return answer.has_value(); }))
    return std::unexpected(std::string("no answer"));
  return *answer;
}

// The median per call, in ms, of 20 batches of `extractPayload(selector)`, after two warm-up
// batches; answers [median, node count].
std::string measure(std::string const& selector) {
  return fmt::format(R"(
    for (let wait = 0; !window.__quillopGrab && wait < 1000; wait++) await new Promise((done) => setTimeout(done, 10));
    const el = document.querySelector({});
    const extract = window.__quillopGrab.extractPayload;
    const samples = [];
    const batch = 200;
    for (let round = 0; round < 22; round++) {{
      const start = performance.now();
      for (let call = 0; call < batch; call++) extract(el);
      samples.push((performance.now() - start) / batch);
    }}
    samples.splice(0, 2);
    samples.sort((a, b) => a - b);
    let nodes = 0;
    for (const walker = document.createTreeWalker(document, NodeFilter.SHOW_ALL); walker.nextNode();) nodes++;
    return [samples[10], nodes, extract(el).target.selector];)",
                     boost::json::serialize(boost::json::value(selector)));
}

}  // namespace

int main() {
  if (auto opened = framework::open_gtk_display(); !opened) {
    std::fprintf(stderr,
                 "browser_grab_extract_bench needs a display (run it under xvfb-run -a): %s\n",
                 opened.error().c_str());
    return 1;
  }
  auto scratch =
      std::filesystem::temp_directory_path() / fmt::format("quillop-grab-bench-{}", ::getpid());
  std::filesystem::create_directories(scratch);
  std::ofstream(scratch / "large.html") << page_of(100'000);
  std::ofstream(scratch / "small.html") << page_of(1'000);
  runtime::Runtime runtime(
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "bench"});
  Finished finished;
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
    driver = std::jthread([&, handle] {
      for (auto const* name : {"large", "small"}) {
        framework::WebviewAttributes attributes;
        attributes.label = name;
        attributes.url = "file://" + (scratch / (std::string(name) + ".html")).string();
        attributes.on_page_load = [&](std::string const& which, framework::PageLoadStage stage,
                                      std::string const&) {
          if (stage == framework::PageLoadStage::finished) finished.add(which);
        };
        auto added = handle.add_child_webview("main", std::move(attributes), {0, 0, 600, 400});
        if (!added || !finished.wait(name) ||
            !(*added)->evaluate_script(browser::scripts::grab_script("bench")))
          ++failures;
      }
      for (auto const* selector : {"#target", ".only-one"}) {
        auto large = failures ? std::expected<boost::json::value, std::string>()
                              : evaluate(handle, "large", measure(selector));
        auto small = failures ? std::expected<boost::json::value, std::string>()
                              : evaluate(handle, "small", measure(selector));
        if (failures || !large || !small || !large->is_array() || !small->is_array()) {
          ++failures;
          std::printf("no measurement for %s: %s %s\n", selector,
                      large ? "" : large.error().c_str(), small ? "" : small.error().c_str());
          continue;
        }
        auto const& big = large->as_array();
        auto const& little = small->as_array();
        double const big_ms = big[0].to_number<double>(), little_ms = little[0].to_number<double>();
        std::printf(
            "extractPayload of %s (selector %s): %.0f nodes median %.3f ms, %.0f nodes median %.3f "
            "ms, ratio %.2fx "
            "(goal <= 2x; median of 20 batches of 200)\n",
            selector, boost::json::serialize(big[2]).c_str(), big[1].to_number<double>(), big_ms,
            little[1].to_number<double>(), little_ms, big_ms / little_ms);
      }
      std::fflush(stdout);
      handle.request_exit(0);
    });
    return {};
  });
  int const code = bench::run_gtk_bench_app(builder, runtime, scratch, driver);
  return failures == 0 ? code : 1;
}
