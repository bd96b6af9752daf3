#pragma once
// The cron surface's create route:
//
//   POST "/api/cron/create"  CreateCronRequest
//     {"nextExecutionAt": text or null, "ok": true, "status": "running", "taskId": id}
//
// The request becomes the older cron create input: a fresh random session id for every
// request, the single-session run mode only for "sessionTarget" exactly "single_session",
// notifications on, no end conditions, and an interval of the "every" schedule's minutes, 60
// with an "at" or "cron" schedule, else "intervalMinutes" or 30, raised to at least 5. The
// cron manager converts and creates it (the store's first status, todo) and then starts it.
//
// Refusals {"error", "ok": false}: a loop schedule ("Loop scheduling is retired; create a
// Session Goal for persistent work", before anything else), "task store not initialized", the
// conversion's and the store's texts. A task created but not started stays in the store and
// is answered {"error": "Task was created but could not be scheduled: " + why, "ok": false,
// "taskId": id}, with the warn line "[management-api] Created task <id> but failed to start:
// <why>". No lock is held across the steps.
#include <boost/asio/awaitable.hpp>

#include "control_plane/cron_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::control_plane {

boost::asio::awaitable<net::management_api::Answer> create_cron_handler(
    CronRouteContext const& context, net::management_api::Request request);

// The cron create input of a request, with `session_id` as its session.
cron_task::CronTaskConfig cron_config_from_request(CreateCronRequest request,
                                                   std::string session_id);

}  // namespace quillop::control_plane
