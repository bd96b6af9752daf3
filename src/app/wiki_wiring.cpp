/*
 * Wraps the creation of the wiki coordinator in a start step, which keeps the runtime's address,
 * so the runtime must outlive the step.
 */
#include "app/wiki_wiring.hpp"

#include "app/managed.hpp"
#include "wiki/coordinator.hpp"

namespace quillop::app::wiki_wiring {

ServiceStep coordinator_step(Services& root) {
  return {.name = "wiki coordinator",
          .start = [runtime = &root.runtime()](framework::AppHandle const& app) -> std::expected<void, std::string> {
            manage_once(app, wiki::coordinator::init_coordinator(*runtime));
            return {};
          }};
}

}  // namespace quillop::app::wiki_wiring
