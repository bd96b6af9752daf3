#include "identity/data_folder.hpp"
#include "app/app_builder.hpp"

#include "app/app_lock.hpp"
#include "app/ipc_table.hpp"
#include "app/panic_hook.hpp"
#include "app/run_events.hpp"
#include "app/setup.hpp"
#include "app/tray_menu.hpp"
#include "attachments/attachment_protocol.hpp"
#include "framework/access_scope.hpp"
#include "framework/app.hpp"
#include "framework/app_badge.hpp"
#include "framework/backend_choice.hpp"
#include "framework/launch_at_login.hpp"
#include "framework/recorded_plugins.hpp"
#include "framework/web_cache.hpp"
#include "framework/shell_open.hpp"
#include "framework/single_instance.hpp"
#include "fs/private_folder.hpp"
#include "identity/resources.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/timing_scale.hpp"
#include "runtime/runtime.hpp"
#include "app/services.hpp"
#include "app/sidecar_services.hpp"
#include "app/managed.hpp"
#include "wake_lock/force_wake_lock.hpp"
#include "app/task_store_wiring.hpp"
#include "thought/thought_store.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "identity/app_version.hpp"

#include <fmt/format.h>

namespace quillop::app {
namespace {

constexpr std::string_view product_name = "Quillop";
constexpr std::string_view version = identity::kAppVersion;
constexpr std::string_view identifier = "com.tarvenmor.quillop";

std::filesystem::path xdg_folder(char const* variable, std::filesystem::path const& home, char const* fallback) {
  if (char const* value = std::getenv(variable); value && *value == '/') return value;
  return home / fallback;
}

// The interface may reach the data folder, except the folders that hold sign-in secrets.
framework::AccessScope data_folder_scope(std::filesystem::path const& data) {
  return {.allow = {data.string(), data.string() + "/**"},
          .deny = {(data / "credentials").string() + "/**", (data / "codex").string() + "/**"}};
}

struct FileAccessScope : framework::AccessScope {};
struct AssetProtocolScope : framework::AccessScope {};

// How long an exit may take before the process ends itself. Tests that watch it run out
// shrink it with its own scale; the areas' scales leave it alone, so that a test that speeds
// up its sidecars' waits is not given an exit a busy machine cannot finish in time.
constexpr std::chrono::milliseconds kExitBudget = std::chrono::seconds(10);
constexpr char const* kExitTimingScaleVariable = "QUILLOP_EXIT_TIMING_SCALE";

std::chrono::milliseconds exit_budget_from_environment() {
  char const* text = std::getenv(kExitTimingScaleVariable);
  double const scale = text == nullptr ? 1.0 : runtime::parse_timing_scale(text).value_or(1.0);
  return std::max(std::chrono::milliseconds(1), runtime::scaled(kExitBudget, scale));
}

// The exit took too long: something still runs (a body between its checks, a stuck child
// wait). The record says so and the process ends at once; `app.lock` stays, as after a
// crash, so the next start looks for what this one left behind.
[[noreturn]] void end_cut_off_exit(std::chrono::milliseconds budget) {
  std::fprintf(stderr, "[App] The exit did not finish within %lld ms; ending the process\n",
               static_cast<long long>(budget.count()));
  app_lock::record_clean_exit(app_lock::ExitKind::cut_off);
  std::fflush(nullptr);
  ::_exit(1);
}

// SIGINT and SIGTERM end the application the way a quit does.
std::jthread watch_exit_signals(framework::AppHandle app) {
  return std::jthread([app](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "exit-signals");
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    timespec patience{0, 100'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&signals, nullptr, &patience) > 0) app.request_exit(0);
    }
  });
}

void report_data_folder_fault(std::filesystem::path const& data, fs::PrivateFolderFault const& fault) {
  if (fault.kind == fs::PrivateFolderFault::Kind::foreign) {
    std::fprintf(stderr,
                 "[App] the data folder %s is owned by uid %u (or writable by others); refusing to start\n",
                 data.c_str(), static_cast<unsigned>(fault.owner));
  } else {
    std::fprintf(stderr, "[App] the data folder %s cannot be made private: %s; refusing to start\n",
                 data.c_str(), fault.error.message().c_str());
  }
}

// The web processes keep their storage and disk cache in the data folder; their sandbox
// reads the shipped resources.
framework::WebStorage web_storage(std::filesystem::path const& data) {
  framework::WebStorage web{.data_folder = data / "webview" / "data", .cache_folder = data / "webview" / "cache"};
  if (auto resources = identity::staged_resource_dir()) web.read_only_folders.push_back(*resources);
  return web;
}

}  // namespace

int run(std::span<std::string const> arguments) {
  panic_hook::install(panic_hook::default_logs_folder());
  if (auto unique = check_ipc_table(); !unique) {
    std::fprintf(stderr, "error while building the application: %s\n", unique.error().c_str());
    return 101;
  }

  // Before anything is made or the rendezvous runs: a launch that asked for a display it
  // cannot have leaves nothing behind, not even a message to the running instance.
  auto backend = framework::choose_backend(std::getenv("QUILLOP_BACKEND"));
  if (!backend) {
    std::fprintf(stderr, "[App] cannot open a display for the gtk backend: %s\n", backend.error().c_str());
    return 1;
  }
  auto home = identity::home_folder();
  std::filesystem::path data = home ? identity::data_folder_in(*home) : std::filesystem::path(".");
  // Before anything is made inside: a data folder another user owns or may write into could
  // hold their socket or files in place of ours.
  if (home) {
    if (auto private_data = fs::make_private_folder(data); !private_data) {
      report_data_folder_fault(data, private_data.error());
      return 1;
    }
  }
  std::error_code ec;
  auto working_folder = std::filesystem::current_path(ec);
  framework::Activation this_launch{{arguments.begin(), arguments.end()}, working_folder.string()};
  auto instance = framework::SingleInstance::rendezvous(data, this_launch);
  if (!instance) {
    std::fprintf(stderr, "[single-instance] cannot decide the single instance: %s\n", instance.error().c_str());
  } else if ((*instance)->role() == framework::SingleInstance::Role::secondary) {
    // The running instance has been told and shows its window; this launch ends untouched.
    return 0;
  }

  // Only the instance that won builds the shared objects: stores that rewrite their files
  // as they load are created from here on. The root owns the one runtime, which outlives
  // the application and every service: tasks may hold application handles until it stops.
  auto root = std::make_shared<Services>(runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 8, .name = "quillop"});
  // The thought store loads before the task store opens, and is published before anything
  // that links tasks to thoughts can run.
  auto thoughts = thought::ThoughtStore::open(
      data / "thoughts", thought::ThoughtStoreContext{.runtime = &root->runtime(), .clock = &root->clock()});
  thought::publish_thought_store(thoughts);
  root->append({.name = "thought store",
                .start = [thoughts](framework::AppHandle const& app) -> std::expected<void, std::string> {
                  manage_once(app, thoughts);
                  return {};
                }});
  auto sidecars = sidecar_services::create_services(root->runtime(), root->clock(), *root->http());
  // The scheduler exists before the store opens: the store's settling of "tasks.jsonl" may
  // already stop or arm a task through it.
  auto& session = sidecar_services::session_state_of(*sidecars);
  auto scheduler = task_store_wiring::create_scheduler(root->runtime(), root->clock(), session,
                                                       sidecar_services::sidecar_area_of(*sidecars),
                                                       sidecar_services::timing_scale_from_environment());
  auto tasks = task_store_wiring::open_and_publish(data, root->runtime(), root->clock(), session, scheduler);
  append_application_steps(*root, std::move(sidecars), std::move(tasks), std::move(scheduler));
  auto const exit_budget = exit_budget_from_environment();
  root->set_exit_bound(runtime::system_clock(), exit_budget, [exit_budget] { end_cut_off_exit(exit_budget); });

  framework::Builder builder;
  builder.on_menu_event(handle_application_menu_event);
  builder.register_uri_scheme("quillop", attachments::attachment_protocol::handle);
  if (instance) builder.plugin(std::shared_ptr<framework::SingleInstance>(std::move(*instance)));
  std::filesystem::path state_home = home ? xdg_folder("XDG_STATE_HOME", *home, ".local/state") : ".";
  auto file_scope = std::make_shared<FileAccessScope>();
  static_cast<framework::AccessScope&>(*file_scope) = data_folder_scope(data);
  if (home) {
    for (auto const& folder : {xdg_folder("XDG_CONFIG_HOME", *home, ".config"), xdg_folder("XDG_DATA_HOME", *home, ".local/share"),
                               xdg_folder("XDG_CACHE_HOME", *home, ".cache"), state_home}) {
      auto own = folder / identifier;
      file_scope->allow.push_back(own.string());
      file_scope->allow.push_back(own.string() + "/**");
    }
  }
  builder.plugin(file_scope);
  auto asset_scope = std::make_shared<AssetProtocolScope>();
  asset_scope->allow = {data.string() + "/**"};
  asset_scope->deny = data_folder_scope(data).deny;
  builder.plugin(asset_scope);
  builder.plugin(std::make_shared<framework::Dialogs>());
  // The framework's clock and timings, shared by the context and the plugins built before it.
  runtime::Clock& framework_clock = runtime::system_clock();
  framework::Timings const framework_timings{};
  builder.plugin(std::make_shared<framework::ShellOpen>("xdg-open", framework_timings.process, framework_clock));
  // The update host and its signing key are configured with the updater itself.
  builder.plugin(std::make_shared<framework::Updater>(framework::UpdaterConfig{}));
  builder.plugin(std::make_shared<framework::Notifications>());
  builder.plugin(std::make_shared<framework::AppBadge>());
  std::error_code exe_error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  builder.plugin(std::make_shared<framework::LaunchAtLogin>(framework::LaunchAtLogin{
      .application_name = std::string(product_name),
      .executable = executable,
      .arguments = {"--minimized"},
      .autostart_folder = home ? framework::LaunchAtLogin::default_autostart_folder(*home) : std::filesystem::path(),
  }));
  builder.plugin(std::make_shared<framework::GlobalShortcut>());
  // The forced wake lock's slot, empty until the switch or the start-up restore fills it.
  builder.manage(std::make_shared<wake_lock::ForceWakeLockState>());
  builder.plugin(std::make_shared<framework::WebCache>(web_storage(data)));
  builder.on_web_content_terminated([](framework::AppHandle const& app, std::string const& label) {
    log::unified_log(log::LogLevel::warn, fmt::format("[WebView] content process terminated for '{}'; reloading from authoritative session state", label));
    if (!app.reload_window(label))
      log::unified_log(log::LogLevel::error, fmt::format("[WebView] failed to reload '{}' after content process termination: no such window", label));
  });
  builder.invoke_handler([](framework::AppHandle const& app, framework::Invocation& invocation) {
    return hold_until_bind_settles(app, invocation) || invoke_command(app, invocation);
  });
  builder.in_place_handler(invoke_command_in_place);
  builder.setup([root](framework::App& app) { return root->start_all(app.handle()); });
  builder.on_window_event([root](framework::AppHandle const& app, framework::WindowEvent& event) {
    handle_window_event(app, event, *root);
  });

  auto built = builder.build(framework::Context{
      .package = {std::string(product_name), std::string(version), std::string(identifier)},
      .bridge_folder = data,
      .log_folder = state_home / identifier / "logs",
      .runtime = &root->runtime(),
      .clock = &framework_clock,
      .timings = framework_timings,
      .backend = *backend,
      .web = web_storage(data),
  });
  if (!built) {
    std::fprintf(stderr, "error while building the application: %s\n", built.error().c_str());
    return 101;
  }
  auto& application = **built;
  auto handle = application.handle();
  if (auto single = handle.try_state<framework::SingleInstance>())
    single->start_listening([handle](framework::Activation activation) {
      handle.run_on_main_thread([handle, activation = std::move(activation)] { on_single_instance_activation(handle, activation); });
    });
  auto exit_signals = watch_exit_signals(handle);
  int code = application.run([root](framework::AppHandle const& app, framework::RunEvent& event) {
    handle_run_event(app, event, *root);
  });
  exit_signals.request_stop();
  // The exit sequence has run: its last lines reach the day file before the process ends.
  log::close_buffered_writer();
  // Waits for the blocking jobs still running, the command bodies among them: the last
  // writers of the data folder.
  root->runtime().stop();
  // Only now, and only for an exit that finished in its time, is it recorded as orderly.
  if (auto path = root->finish_exit()) {
    if (*path != ExitPath::window_destroyed)
      app_lock::record_clean_exit(*path == ExitPath::restart ? app_lock::ExitKind::restart : app_lock::ExitKind::normal);
    app_lock::release_lock();
  }
  return code;
}

}  // namespace quillop::app
