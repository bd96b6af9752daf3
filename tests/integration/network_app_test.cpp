// The staged application's probes, diagnostics and price cache against local fakes of the
// outside hosts, named through their environment settings: the price table arrives in the
// cache soon after start-up under a scaled first pause, and a diagnosis answers its five
// rows in their fixed order while sending each as an event.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "support/fake_origin.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using test_support::FakeOrigin;

TEST(NetworkApp, the_price_table_is_cached_and_a_diagnosis_answers_five_rows) {
  FakeOrigin outside([](FakeOrigin::Seen const& seen) -> FakeOrigin::Reply {
    if (seen.target == "/prices.json")
      return {.headers = {{"ETag", "\"p1\""}}, .body = R"({"m":{"max_tokens":8}})"};
    return {.status = 204};
  });
  TemporaryHome home;
  LaunchOptions options;
  options.home = home.path;
  options.environment = {{"QUILLOP_NET_TIMING_SCALE", "0.001"},
                         {"QUILLOP_MODEL_PRICES_URL", outside.url("/prices.json")},
                         {"QUILLOP_DIAG_DNS_HOST", "localhost"},
                         {"QUILLOP_DIAG_SITE_URL", outside.url("/")},
                         {"QUILLOP_DIAG_DOWNLOAD_URL", outside.url("/downloads/")},
                         {"QUILLOP_PROXY_PROBE_URL", outside.url("/generate_204")}};
  auto app = AppProcess::start(std::move(options));
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for_bridge());

  auto const cache = home.data() / "cache";
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(cache / "litellm_model_prices.json.meta");
  })) << day_logs(home);
  EXPECT_EQ(read_text(cache / "litellm_model_prices.json"), R"({"m":{"max_tokens":8}})");
  EXPECT_NE(read_text(cache / "litellm_model_prices.json.meta")
                .find(R"({"etag":"\"p1\"","fetched_at_secs":)"),
            std::string::npos);

  auto bridge = BridgeClient::connect(home.path);
  ASSERT_TRUE(bridge);
  auto answer = bridge->call("cmd_run_network_diagnostics");
  ASSERT_TRUE(answer.at("ok").as_bool()) << json::serialize(answer);
  std::vector<std::string> ids;
  for (auto const& row : answer.at("result").as_array())
    ids.push_back(std::string(row.at("id").as_string()));
  EXPECT_EQ(ids, (std::vector<std::string>{"dns", "https", "cdn", "proxy", "sidecar"}));
  auto const& rows = answer.at("result").as_array();
  EXPECT_EQ(rows[1].at("kind"), "http_reachable");
  EXPECT_EQ(rows[3].at("status"), "skipped");
  std::vector<std::string> events;
  for (int i = 0; i < 5; ++i) {
    auto event = bridge->wait_for_event("network-diag-item");
    ASSERT_TRUE(event) << "event " << i;
    events.push_back(std::string(event->at("payload").at("id").as_string()));
  }
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"cdn", "dns", "https", "proxy", "sidecar"}));
  EXPECT_TRUE(app->stop());
}

}  // namespace
}  // namespace quillop::integration
