/*
 * Connects the network relays to the application. Setup publishes the completion seam, the spill
 * store and the event-stream state, and gives the last of these small callbacks: one carries
 * events to the application, one hands finished turns to the seam and one reports the bridge's
 * room. The inventory works on the spill store that setup returns and runs as a task of its own.
 */
#include "app/relay_wiring.hpp"

#include "framework/outflow.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "net/proxy_spill.hpp"
#include "net/sse_proxy.hpp"
#include "net/timings.hpp"
#include "notification/completion.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

namespace quillop::app::relay_wiring {

std::filesystem::path refs_dir() {
  return identity::quillop_data_dir().value_or(std::filesystem::path(".")) / "refs";
}

std::shared_ptr<net::proxy_spill::ProxySpillManager> setup(
    framework::AppHandle const& app, runtime::Runtime& runtime, runtime::Clock& clock,
    net::HttpClient& http, std::shared_ptr<notification::CompletionSeam> seam) {
  // One set of timings serves both the spill store and the event-stream state.
  auto const timings = net::timings_from_environment();
  app.manage(seam);
  auto spill =
      std::make_shared<net::proxy_spill::ProxySpillManager>(refs_dir(), runtime, clock, timings);
  app.manage(spill);
  // Weak: the state lives in the application's own state, which must not keep itself alive.
  auto emit = [weak = app.downgrade()](std::string name, std::string payload) {
    // Answers false once the application is gone, otherwise what the emit answers. The payload
    // travels as one JSON string and is not parsed here.
    auto alive = weak.lock();
    return alive && alive->emit(std::move(name), boost::json::value(payload));
  };
  // Shares ownership of the seam, so it exists as long as this callback does.
  auto submit = [seam](boost::json::object const& terminal) { seam->submit(terminal); };
  // A bridge client that falls behind holds the event streams back.
  net::SseProxyState::Room room;
  // With no outflow registered, `room` stays as default-constructed.
  if (auto outflow = app.try_state<framework::Outflow>())
    room = [outflow] { return outflow->room(); };
  app.manage(std::make_shared<net::SseProxyState>(runtime, http, clock, timings, std::move(emit),
                                                  std::move(submit), std::move(room)));
  return spill;
}

runtime::JoinHandle<void> start_spill_inventory(
    std::shared_ptr<net::proxy_spill::ProxySpillManager> spill) {
  // Taken before `spill` is moved into the task below, after which the pointer can no longer be
  // used.
  auto& runtime = spill->runtime();
  // The store is passed as a parameter, not captured: a coroutine's frame keeps its parameters,
  // while captures would die with this temporary lambda at the end of the statement.
  return runtime.spawn([](std::shared_ptr<net::proxy_spill::ProxySpillManager> store)
                           -> boost::asio::awaitable<void> {
    auto inventory = store->recover_startup_orphans();
    auto removed = co_await std::move(inventory);
    if (removed)
      log::unified_log(
          log::LogLevel::info,
          fmt::format("[proxy] startup spill inventory complete: removed {}", *removed));
    else
      log::unified_log(log::LogLevel::warn,
                       fmt::format("[proxy] startup spill inventory failed: {}", removed.error()));
  }(std::move(spill)));
}

}  // namespace quillop::app::relay_wiring
