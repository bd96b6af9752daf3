#include "sidecar/shell_hooks.hpp"

#include "commands/sidecar.hpp"
#include "framework/command_args.hpp"
#include "infra/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/global_monitor.hpp"
#include "sidecar/shutdown.hpp"

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <mutex>

namespace quillop::sidecar::shell_hooks {

namespace {

// The host over the application handle. Until setup stores the handle, events go nowhere.
class AppHost final : public SidecarHost {
 public:
  void attach(framework::AppHandle app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }

  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return staged_resource_dir();
  }

  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    std::optional<framework::AppHandle> app;
    {
      std::lock_guard lock(mutex_);
      app = app_;
    }
    if (!app) return std::unexpected(std::string("no application handle yet"));
    boost::system::error_code error;
    auto payload = boost::json::parse(payload_json, error);
    if (error) return std::unexpected("invalid event payload: " + error.message());
    if (!app->emit(std::string(event), payload))
      return std::unexpected("invalid event name " + std::string(event));
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::optional<framework::AppHandle> app_;
};

class FrameworkArguments final : public commands::sidecar::ArgumentReader {
 public:
  FrameworkArguments(std::string_view command, framework::Payload const& payload)
      : args_(command, payload) {}
  std::expected<std::string, std::string> required_string(std::string_view key) const override {
    return args_.required<std::string>(key);
  }
  std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view key) const override {
    return args_.optional<std::string>(key);
  }

 private:
  framework::CommandArgs args_;
};

}  // namespace

class SidecarServices {
 public:
  SidecarServices()
      : registry(create_sidecar_state()),
        host(std::make_shared<AppHost>()),
        runtime(runtime::RuntimeOptions{
            .worker_threads = 2, .blocking_threads = 8, .name = "sidecar"}) {}

  SidecarRegistryHandle registry;
  std::shared_ptr<AppHost> host;
  runtime::SystemClock clock;
  runtime::Runtime runtime;
};

std::shared_ptr<SidecarServices> process_services() {
  // Never destroyed: the exit step has stopped every sidecar already, and a destructor run
  // among the static destructors could log through a logger that is gone.
  static auto const* services =
      new std::shared_ptr<SidecarServices>(std::make_shared<SidecarServices>());
  return *services;
}

SidecarRegistryHandle registry_of(SidecarServices const& services) {
  return services.registry;
}

void setup(std::shared_ptr<SidecarServices> const& services, framework::AppHandle const& app,
           bool prior_lock, std::function<bool()> shutdown_requested) {
  if (!app.manage(services)) return;  // set up once
  services->host->attach(app);
  cleanup::create_startup_barrier();
  cleanup::remove_global_port_file();
  services->runtime.spawn([](std::shared_ptr<SidecarServices> owner,
                             bool prior) -> boost::asio::awaitable<void> {
    auto work =
        owner->runtime.spawn_blocking([prior] { return cleanup::run_startup_cleanup_job(prior); });
    co_await std::move(work);
  }(services, prior_lock));
  global_monitor::Dependencies deps;
  deps.host = services->host;
  deps.registry = services->registry;
  deps.shutdown_requested = std::move(shutdown_requested);
  deps.runtime = &services->runtime;
  deps.clock = &services->clock;
  services->runtime.spawn(global_monitor::monitor_global_sidecar(std::move(deps)));
}

void stop_all(SidecarServices& services) {
  if (auto stopped = shutdown::stop_all_sidecars(*services.registry); !stopped)
    logger::unified_log(logger::LogLevel::error, "[sidecar] " + stopped.error());
}

bool has_command(std::string_view name) {
  return commands::sidecar::find_command(name) != nullptr;
}

bool invoke(framework::AppHandle const& app, framework::Invocation& invocation) {
  auto const* entry = commands::sidecar::find_command(invocation.command);
  if (!entry) return false;
  auto services = app.try_state<SidecarServices>();
  if (!services) {
    invocation.resolver.reject(boost::json::string("sidecar services are not available"));
    return true;
  }
  auto body = entry->body;
  auto command = invocation.command;
  auto payload = std::move(invocation.payload);
  auto resolver = invocation.resolver;
  // Starts wait for health and the update shutdown for seconds: never on a runtime worker.
  services->runtime.spawn([](std::shared_ptr<SidecarServices> owner, decltype(body) run,
                             std::string name, framework::Payload args,
                             framework::Resolver answer) -> boost::asio::awaitable<void> {
    auto job = [owner, run, name = std::move(name), args = std::move(args)]() {
      FrameworkArguments reader(name, args);
      commands::sidecar::Context context{*owner->host, owner->registry};
      return run(context, reader);
    };
    commands::sidecar::Result result = std::unexpected(std::string("sidecar command failed"));
    try {
      auto work = owner->runtime.spawn_blocking(std::move(job));
      result = co_await std::move(work);
    } catch (std::exception const& error) {
      result = std::unexpected(fmt::format("sidecar command failed: {}", error.what()));
    }
    if (result)
      answer.resolve(std::move(*result));
    else
      answer.reject(boost::json::string(result.error()));
  }(services, body, std::move(command), std::move(payload), std::move(resolver)));
  return true;
}

}  // namespace quillop::sidecar::shell_hooks
