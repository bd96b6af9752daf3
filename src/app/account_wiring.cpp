/*
 * Builds two start steps that hand shared objects to the application's managed state. The first
 * stores the outside-network settings; the second looks them up there and copies them into the
 * context of the account service it creates. The order of the steps therefore decides whether the
 * service sees the configured values.
 */
#include "app/account_wiring.hpp"

#include <memory>

#include "app/managed.hpp"
#include "net/outside_network.hpp"
#include "quillop_account/service.hpp"
#include "quillop_account/timings.hpp"

namespace quillop::app::account_wiring {

ServiceStep outside_network_step() {
  return {.name = "outside network", .start = [](framework::AppHandle const& app) -> std::expected<void, std::string> {
            manage_once(app, std::make_shared<net::OutsideNetworkSettings>(net::outside_network_settings_from_environment()));
            return {};
          }};
}

ServiceStep account_step(Services& root) {
  // The step keeps the root's address, and the service in turn receives pointers to the root's
  // runtime and clock.
  return {.name = "quillop account",
          .start = [root = &root](framework::AppHandle const& app) -> std::expected<void, std::string> {
            // If the settings were never stored, the step does not fail: the service gets
            // default-constructed settings.
            auto outside = app.try_state<net::OutsideNetworkSettings>();
            manage_once(app, std::make_shared<quillop_account::QuillopAccountService>(quillop_account::ServiceContext{
                                 .runtime = &root->runtime(),
                                 .clock = &root->clock(),
                                 .http = root->http(),
                                 .outside = outside ? *outside : net::OutsideNetworkSettings{},
                                 .timings = quillop_account::AccountTimings{}.scaled(
                                     quillop_account::timing_scale_from_environment()),
                                 // The relay token cache lives with the service that owns the
                                 // manager whose sign-in and sign-out empty it.
                                 .relay = std::make_shared<quillop_account::relay::RelayTokenCache>(),
                             }));
            return {};
          }};
}

}  // namespace quillop::app::account_wiring
