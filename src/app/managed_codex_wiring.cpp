/*
 * Builds the service and the downloader when the step is made, so starting it only publishes two
 * finished objects. Both work from the same scaled timings. The closures hold them by shared
 * pointer, which keeps them alive as long as the step itself, and stopping acts on the service
 * alone.
 */
#include "app/managed_codex_wiring.hpp"

#include "app/managed.hpp"
#include "managed_codex/download.hpp"
#include "managed_codex/service.hpp"
#include "managed_codex/timings.hpp"
#include "runtime/timing_scale.hpp"

#include <cstdlib>
#include <memory>
#include <string>

namespace quillop::app::managed_codex_wiring {

double timing_scale_from_environment() {
  // The name is copied into a string because getenv needs a terminated text; the temporary lives
  // until the call has returned.
  char const* text = std::getenv(std::string(managed_codex::kTimingScaleVariable).c_str());
  if (text == nullptr) return 1.0;
  return runtime::parse_timing_scale(text).value_or(1.0);
}

ServiceStep managed_codex_step(Services& root) {
  auto const timings = managed_codex::Timings{}.scaled(timing_scale_from_environment());
  auto service = std::make_shared<managed_codex::ManagedCodexService>(root.runtime(), root.clock(), timings);
  auto downloader = std::make_shared<managed_codex::ManagedCodexDownloader>(
      root.runtime(), root.clock(), timings, root.http(), managed_codex::download_settings_from_environment());
  return {.name = "managed codex",
          .start = [service, downloader](framework::AppHandle const& app) -> std::expected<void, std::string> {
            // A second registration aborts the process inside manage_once, so this start has no
            // error to return.
            manage_once(app, service);
            manage_once(app, downloader);
            return {};
          },
          .stop = [service](ExitPath) { service->stop(); }};
}

}  // namespace quillop::app::managed_codex_wiring
