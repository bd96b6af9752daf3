// The application's sidecar host hands the sidecar launches the management endpoint of the
// cell it was built over: nothing before the server has bound, then its port and token.
#include "app/sidecar_services.hpp"

#include "net/http_client.hpp"
#include "net/management_endpoint.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillop::app {
namespace {

TEST(AppSidecarHost, answers_the_management_endpoint_once_the_cell_is_set) {
  runtime::Runtime runtime{
      runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "host-test"}};
  net::HttpClient http{runtime.io_context()};
  runtime::ManualClock clock;
  net::ManagementEndpointCell endpoint;
  auto services = sidecar_services::create_services(runtime, clock, http, endpoint);
  auto const& host = sidecar_services::host_of(*services);
  EXPECT_EQ(host.management_port(), std::nullopt) << "no server has bound yet";
  EXPECT_EQ(host.management_token(), std::nullopt);

  std::string const token(64, 'c');
  ASSERT_TRUE(endpoint.set(40123, token));
  EXPECT_EQ(host.management_port(), 40123);
  EXPECT_EQ(host.management_token(), token);
}

}  // namespace
}  // namespace quillop::app
