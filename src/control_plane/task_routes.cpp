#include "control_plane/task_routes.hpp"

#include "base/try.hpp"
#include "control_plane/task_create_routes.hpp"
#include "control_plane/task_doc_routes.hpp"
#include "control_plane/task_edit_routes.hpp"
#include "control_plane/task_read_routes.hpp"
#include "control_plane/task_run_routes.hpp"
#include "control_plane/task_trigger_routes.hpp"
#include "control_plane/task_turn_routes.hpp"
#include "control_plane/thought_routes.hpp"

#include <memory>
#include <utility>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

}  // namespace

std::vector<TaskRouteRow> const& task_route_table() {
  // Keep the rows in the order of the table in task_routes.hpp.
  static std::vector<TaskRouteRow> const table{
      {"GET", "/api/task/list", &task_list_handler},
      {"GET", "/api/task/get", &task_get_handler},
      {"POST", "/api/task/create-direct", &task_create_direct_handler},
      {"POST", "/api/task/create-from-alignment", &task_create_from_alignment_handler},
      {"POST", "/api/task/update", &task_update_handler},
      {"POST", "/api/task/update-status", &task_update_status_handler},
      {"POST", "/api/task/turn/authorize", &task_turn_authorize_handler},
      {"POST", "/api/task/append-session", &task_append_session_handler},
      {"POST", "/api/task/archive", &task_archive_handler},
      {"POST", "/api/task/delete", &task_delete_handler},
      {"POST", "/api/task/run", &task_run_handler},
      {"POST", "/api/task/run-now", &task_run_now_handler},
      {"POST", "/api/task/rerun", &task_rerun_handler},
      {"POST", "/api/task/trigger/validate", &task_trigger_validate_handler},
      {"POST", "/api/task/trigger/test", &task_trigger_test_handler},
      {"POST", "/api/task/check-now", &task_check_now_handler},
      {"POST", "/api/task/reset-checkpoint", &task_reset_checkpoint_handler},
      {"GET", "/api/task/read-doc", &task_read_doc_handler},
      {"POST", "/api/task/write-doc", &task_write_doc_handler},
      {"GET", "/api/thought/list", &thought_list_handler},
      {"POST", "/api/thought/create", &thought_create_handler},
  };
  return table;
}

std::expected<void, std::string> add_task_routes(api::Router& router, TaskRouteContext context) {
  return add_route_group<TaskRouteContext>(router, std::move(context), task_route_table());
}

}  // namespace quillop::control_plane
