#include "app/task_store_wiring.hpp"

#include "app/managed.hpp"
#include "cron_task/task_center_link.hpp"
#include "session_sidecar/session_protection.hpp"
#include "session_sidecar/session_state.hpp"
#include "task_store/link.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace quillop::app::task_store_wiring {

std::shared_ptr<task_store::TaskStore> open_and_publish(std::filesystem::path const& data_folder,
                                                        runtime::Runtime& runtime,
                                                        runtime::Clock& clock,
                                                        session_sidecar::SessionState& session) {
  auto opened = task_store::TaskStore::open(
      data_folder, task_store::StoreContext{.runtime = &runtime,
                                            .task_control = &session.task_control_lifecycles(),
                                            .session_lifecycle = &session.session_lifecycle_locks(),
                                            .neighbours = task_store::idle_neighbours(),
                                            .clock = &clock});
  task_store::publish_task_store(std::move(opened));
  auto store = task_store::published_task_store();
  session_sidecar::session_protection::set_persistent_task_check(
      task_store::persistent_task_check(store));
  return store;
}

void setup(framework::AppHandle const& app, std::shared_ptr<task_store::TaskStore> const& store) {
  manage_once(app, store);
  auto task_center = std::make_shared<cron_task::TaskCenterHandle>();
  task_center->install(task_store::make_task_center_link(store));
  manage_once(app, std::move(task_center));
}

}  // namespace quillop::app::task_store_wiring
