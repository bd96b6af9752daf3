// The management endpoint cell: empty until set, set once, and bad values change nothing.
#include "net/management_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillop::net {
namespace {

std::string const kToken(64, 'a');

TEST(ManagementEndpoint, answers_nothing_until_set_and_then_the_port_and_token) {
  ManagementEndpointCell cell;
  EXPECT_EQ(cell.port(), std::nullopt);
  EXPECT_EQ(cell.token(), std::nullopt);
  ASSERT_TRUE(cell.set(41234, kToken));
  EXPECT_EQ(cell.port(), 41234);
  EXPECT_EQ(cell.token(), kToken);
}

TEST(ManagementEndpoint, a_second_set_is_refused_and_the_first_endpoint_stays) {
  ManagementEndpointCell cell;
  ASSERT_TRUE(cell.set(41234, kToken));
  auto again = cell.set(5000, std::string(64, 'b'));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Management API endpoint already set");
  EXPECT_EQ(cell.port(), 41234);
  EXPECT_EQ(cell.token(), kToken);
}

TEST(ManagementEndpoint, refuses_values_that_cannot_reach_a_sidecar_and_stays_empty) {
  struct Case {
    char const* name;
    uint16_t port;
    std::string token;
    char const* error;
  };
  Case const cases[] = {
      {"port 0", 0, kToken, "Management API port 0 is not a bound port"},
      {"empty token", 41234, "", "Management API token is empty"},
      {"blank in token", 41234, "ab cd",
       "Management API token holds characters outside visible ASCII"},
      {"line break in token", 41234, "abcd\r\nX-Other: 1",
       "Management API token holds characters outside visible ASCII"},
      {"NUL in token", 41234, std::string("ab\0cd", 5),
       "Management API token holds characters outside visible ASCII"},
      {"byte above ASCII", 41234, "ab\xc3\xa9",
       "Management API token holds characters outside visible ASCII"},
  };
  for (auto const& c : cases) {
    ManagementEndpointCell cell;
    auto result = cell.set(c.port, c.token);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(cell.port(), std::nullopt) << c.name;
    EXPECT_EQ(cell.token(), std::nullopt) << c.name;
    EXPECT_TRUE(cell.set(41234, kToken)) << c.name << ": a refused set leaves the cell open";
  }
}

}  // namespace
}  // namespace quillop::net
