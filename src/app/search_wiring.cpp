/*
 * Creates the engine when the step starts and passes it to the stop action through a shared cell.
 * A missing data folder and a failed creation both count as a successful start, so neither is
 * reported as a failed step; no engine is then registered.
 */
#include "app/search_wiring.hpp"

#include "app/managed.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "search/engine.hpp"

#include <fmt/format.h>

namespace quillop::app::search_wiring {

ServiceStep search_step(Services& root) {
  // The outer pointer is the cell that both closures hold; the inner one stays null until an
  // engine has been created.
  auto engine = std::make_shared<std::shared_ptr<search::SearchEngine>>();
  return {.name = "search engine",
          .start = [root = &root, engine](framework::AppHandle const& app) -> std::expected<void, std::string> {
            // No data folder: no engine, and nothing to say.
            auto data_dir = identity::quillop_data_dir();
            if (!data_dir) return {};
            auto created = search::SearchEngine::create(*data_dir, search::engine_parts(), search::timings_from_environment());
            if (!created) {
              log::unified_log(log::LogLevel::error, fmt::format("[App] Failed to create SearchEngine: {}", created.error()));
              return {};
            }
            (*created)->start_background_indexing(root->runtime());
            *engine = *created;
            // Managed state becomes a further owner beside the cell, so stop can reach the engine
            // without looking it up.
            manage_once(app, *created);
            log::unified_log(log::LogLevel::info, "[App] SearchEngine initialized");
            return {};
          },
          .stop = [engine](ExitPath) {
            // Null when start ended early, and then there is nothing to stop.
            if (*engine) (*engine)->stop();
          }};
}

}  // namespace quillop::app::search_wiring
