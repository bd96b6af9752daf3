#pragma once

// The account session in the application. Two setup steps after logging is up: the shared
// outside-network settings (QUILLOP_NET_CA_FILE, QUILLOP_NET_CONNECT_TO), read once here and
// kept as managed state for every client of an outside service, and the account service,
// whose manager is made on the first account command (its creation error is answered until
// it succeeds).
//
// Thread-safety: the steps run on the main thread.

#include "app/services.hpp"

namespace quillop::app::account_wiring {

// "outside network": reads the settings (an INFO line for each that is set) and keeps them.
ServiceStep outside_network_step();

// "quillop account": the service over the root's runtime, clock and HTTP client, with the
// account timings scaled by QUILLOP_ACCOUNT_TIMING_SCALE. Requires: `root` outlives the
// application; after `outside_network_step`.
ServiceStep account_step(Services& root);

}  // namespace quillop::app::account_wiring
