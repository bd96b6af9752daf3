#pragma once
// The routes the management API tests serve, over either protocol: one of each kind the server
// distinguishes.
//   POST "/test/echo"   JSON body `TaskIdRequest`; answers {"ok":true,"taskId":...}
//   GET  "/test/query"  query "name" (required) and "tag"; answers `ApiResponse` with the tag
//                       as its error
//   POST "/test/ping"   no body; answers {"code":"pong","ok":true} with no-store
//   POST "/test/throws" no body; its handler throws "route broke"
#include "net/management_api/router.hpp"

namespace quillop::net::management_api::test_routes {

Router test_router();

}  // namespace quillop::net::management_api::test_routes
