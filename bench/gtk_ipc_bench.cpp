// The page bridge of the gtk backend against the bare toolkit, in one run, as ratios:
//  - 10,000 `invoke("cmd_get_platform")` from the page, one at a time and 64 in flight, against
//    a bare script-message handler that replies at once, in a webview of the same context
//    kind in the same process (the framework's webview is its own);
//  - 10,000 native events to a page listener against one evaluation per event.
// The page's own timer is coarsened to whole milliseconds by the engine, so the p99 of a
// round trip is also read natively: in the sequential loop each call is sent when the one
// before it was answered, so the time between two consecutive arrivals at the native side
// is one whole round trip, read on the steady clock.
// Needs a display: run under `xvfb-run -a build/bench/programs/gtk_ipc_bench`. The baseline
// is toolkit code by nature, so this program (unlike the product outside framework/gtk/) names
// the toolkit.

#include "framework/app.hpp"
#include "framework/gtk_module.hpp"
#include "gtk_bench_app.hpp"
#include "runtime/runtime.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace quillop;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 10'000;
constexpr int kWarmUp = 200;

// When each call reached the native side, in order; each handler runs on one thread (where
// the page's messages arrive), so its record needs no lock.
std::vector<Clock::time_point> ours_arrivals;
std::vector<Clock::time_point> bare_arrivals;

// The p99 in ms of the sequential loop's round trips, from the arrivals of its calls (after the
// warm-up, before the calls in flight).
double native_p99(std::vector<Clock::time_point> const& arrivals) {
  if (arrivals.size() < static_cast<std::size_t>(kWarmUp + kCalls)) return -1;
  std::vector<double> trips;
  trips.reserve(kCalls - 1);
  for (int i = kWarmUp + 1; i < kWarmUp + kCalls; ++i)
    trips.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  std::sort(trips.begin(), trips.end());
  return trips[trips.size() * 99 / 100];
}

// The same loops for both sides; `call()` is the one round trip. Answers {seq, p99, par, step} in ms.
std::string round_trip_script(std::string const& call) {
  return R"JS(
    const call = () => )JS" + call + R"JS(;
    for (let i = 0; i < )JS" + std::to_string(kWarmUp) + R"JS(; i++) await call();
    const samples = [];
    const t0 = performance.now();
    for (let i = 0; i < )JS" + std::to_string(kCalls) + R"JS(; i++) {
      const s = performance.now();
      await call();
      samples.push(performance.now() - s);
    }
    const seq = performance.now() - t0;
    samples.sort((a, b) => a - b);
    const p99 = samples[Math.floor(samples.length * 0.99)];
    // The page timer's step (the engine coarsens it): what the p99 is read in.
    const step = samples.reduce((least, x) => (x > 0 && x < least ? x : least), Infinity);
    const t1 = performance.now();
    let next = 0;
    const worker = async () => { while (next < )JS" + std::to_string(kCalls) + R"JS() { next++; await call(); } };
    await Promise.all(Array.from({ length: 64 }, worker));
    const par = performance.now() - t1;
    return { seq, p99, par, step: Number.isFinite(step) ? step : 0 };
  )JS";
}

struct Bare {
  WebKitWebView* view = nullptr;
  bool loaded = false;
};

// Runs an async body in `view` on the main thread; blocks the calling (driver) thread.
boost::json::value run_in(framework::AppHandle const& app, WebKitWebView* view, std::string script) {
  auto done = std::make_shared<std::promise<boost::json::value>>();
  auto future = done->get_future();
  app.run_on_main_thread([view, script = std::move(script), done] {
    auto* holder = new std::shared_ptr<std::promise<boost::json::value>>(done);
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<boost::json::value>>> holder(
              static_cast<std::shared_ptr<std::promise<boost::json::value>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::fprintf(stderr, "bare script failed: %s\n", error ? error->message : "?");
            g_clear_error(&error);
            (*holder)->set_value(nullptr);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          (*holder)->set_value(json ? boost::json::parse(json) : boost::json::value(nullptr));
          g_free(json);
          g_object_unref(value);
        },
        holder);
  });
  return future.get();
}

boost::json::value run_in_framework(framework::AppHandle const& app, std::string script) {
  auto done = std::make_shared<std::promise<boost::json::value>>();
  auto future = done->get_future();
  app.evaluate_script("main", std::move(script), [done](std::expected<boost::json::value, std::string> result) {
    if (!result) std::fprintf(stderr, "framework script failed: %s\n", result.error().c_str());
    done->set_value(result ? *result : boost::json::value(nullptr));
  });
  return future.get();
}

double number(boost::json::value const& value, char const* key) {
  auto const* object = value.if_object();
  auto const* field = object ? object->if_contains(key) : nullptr;
  return field ? field->to_number<double>() : -1;
}

}  // namespace

int main() {
  ours_arrivals.reserve(kWarmUp + 3 * kCalls);
  bare_arrivals.reserve(kWarmUp + 3 * kCalls);
  if (auto opened = framework::open_gtk_display(); !opened) {
    std::fprintf(stderr, "gtk_ipc_bench needs a display (run it under xvfb-run -a): %s\n", opened.error().c_str());
    return 1;
  }
  auto scratch = std::filesystem::temp_directory_path() / ("quillop-gtk-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "bench"});

  std::mutex mutex;
  std::condition_variable ready;
  bool page_loaded = false;
  Bare bare;
  std::jthread driver;

  framework::Builder builder;
  // The application answers `cmd_get_platform` in place, where the page's message arrives, with
  // no hop through the main loop's queue: measured the same way here.
  builder.in_place_handler(+[](framework::AppHandle const&, framework::Invocation& invocation) {
    if (invocation.command != "cmd_get_platform") return false;
    ours_arrivals.push_back(Clock::now());
    invocation.resolver.resolve(boost::json::value("linux-x86_64"));
    return true;
  });
  builder.setup([&](framework::App& app) -> std::expected<void, std::string> {
    auto handle = app.handle();
    framework::WindowAttributes attributes;
    attributes.label = "main";
    attributes.title = "bench";
    attributes.inner_size = {800, 600};
    attributes.on_page_load = [&](std::string const&, framework::PageLoadStage stage, std::string const&) {
      if (stage != framework::PageLoadStage::finished) return;
      std::lock_guard lock(mutex);
      page_loaded = true;
      ready.notify_all();
    };
    auto window = handle.create_window(std::move(attributes));
    if (!window) return std::unexpected(window.error());

    // The baseline: a bare reply handler that answers at once, in a webview of its own.
    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                       bare_arrivals.push_back(Clock::now());
                       auto* answer = jsc_value_new_string(jsc_value_get_context(value), R"({"ok":true,"value":"linux-x86_64"})");
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return TRUE;
                     }),
                     nullptr);
    bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    auto* holder = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(bare.view));
    gtk_widget_show_all(holder);
    struct LoadWatch {
      Bare* bare;
      std::mutex* mutex;
      std::condition_variable* ready;
    };
    auto* watch = new LoadWatch{&bare, &mutex, &ready};
    g_signal_connect_data(
        bare.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
          if (event != WEBKIT_LOAD_FINISHED) return;
          auto* watch = static_cast<LoadWatch*>(data);
          std::lock_guard lock(*watch->mutex);
          watch->bare->loaded = true;
          watch->ready->notify_all();
        }),
        watch, +[](gpointer data, GClosure*) { delete static_cast<LoadWatch*>(data); }, GConnectFlags{});
    webkit_web_view_load_html(bare.view, "<!doctype html><p>bare</p>", "https://bench.invalid/");

    driver = std::jthread([&, handle] {
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return page_loaded && bare.loaded; });
      }
      auto ours = run_in_framework(handle, round_trip_script(R"(window.__QUILLOP_IPC__.invoke("cmd_get_platform", {}))"));
      auto base = run_in(handle, bare.view,
                         round_trip_script(R"(window.webkit.messageHandlers.bare.postMessage("{}").then(JSON.parse))"));

      // Events: 10,000 emits to a page listener, against 10,000 evaluations of one dispatch each.
      run_in_framework(handle, R"(window.__n = 0; window.__all = new Promise((resolve) => { window.__done = resolve; });
          await window.__QUILLOP_IPC__.listen("bench:tick", () => { if (++window.__n === )" + std::to_string(kCalls) +
                                   R"() window.__done(); }); return true;)");
      auto events_start = Clock::now();
      for (int i = 0; i < kCalls; ++i) handle.emit("bench:tick", boost::json::value(i));
      run_in_framework(handle, "await window.__all; return window.__n;");
      double events_ms = std::chrono::duration<double, std::milli>(Clock::now() - events_start).count();

      run_in(handle, bare.view, R"(window.__n = 0; window.__tick = () => { window.__n++; }; return true;)");
      auto evaluations_start = Clock::now();
      std::promise<void> evaluated;
      handle.run_on_main_thread([&] {
        for (int i = 0; i < kCalls; ++i) {
          auto script = "window.__tick(" + std::to_string(i) + ");";
          bool last = i + 1 == kCalls;
          webkit_web_view_evaluate_javascript(
              bare.view, script.c_str(), -1, nullptr, nullptr, nullptr,
              last ? +[](GObject*, GAsyncResult*, gpointer data) { static_cast<std::promise<void>*>(data)->set_value(); }
                   : nullptr,
              last ? &evaluated : nullptr);
        }
      });
      evaluated.get_future().get();
      double evaluations_ms = std::chrono::duration<double, std::milli>(Clock::now() - evaluations_start).count();

      std::printf("invoke, sequential: %.1f ms for %d; bare reply %.1f ms; ratio %.2fx (limit 1.5x)\n", number(ours, "seq"),
                  kCalls, number(base, "seq"), number(ours, "seq") / number(base, "seq"));
      std::printf("invoke, 64 in flight: %.1f ms; bare reply %.1f ms; ratio %.2fx (limit 1.5x)\n", number(ours, "par"),
                  number(base, "par"), number(ours, "par") / number(base, "par"));
      std::printf("invoke p99, page timer: %.3f ms (bare %.3f ms; page timer step %.3f ms)\n", number(ours, "p99"),
                  number(base, "p99"), number(ours, "step"));
      std::printf("invoke p99, native clock between consecutive calls: %.3f ms (bare %.3f ms; limit 2 ms)\n",
                  native_p99(ours_arrivals), native_p99(bare_arrivals));
      std::printf("events: %.1f ms for %d; one evaluation each %.1f ms; speed-up %.2fx (at least 1x)\n", events_ms, kCalls,
                  evaluations_ms, evaluations_ms / events_ms);
      std::fflush(stdout);
      handle.request_exit(0);
    });
    return {};
  });
  return bench::run_gtk_bench_app(builder, runtime, scratch, driver);
}
