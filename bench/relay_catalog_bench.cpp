// Reading the relay catalog the interface is shown: a 10,000-model, 1,000-pack answer
// (about 2 MB) read by the strict reader into its wire records, converted to the interface
// records and written as JSON text, against the least a JSON round trip of the same text
// costs: boost::json::parse plus serialize. Goal: within 3x at the median.
//
// Both sides alternate in one run. Run: build/bench/programs/relay_catalog_bench [rounds]

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "quillop_account/api_decode.hpp"
#include "quillop_account/relay_view.hpp"
#include "quillop_account/wire_relay.hpp"

namespace {

using Steady = std::chrono::steady_clock;

// Takes its own copy to sort and needs at least one sample. For an even count it returns the upper
// of the two middle values: index 2 of 4.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Every value follows from the loop index, so each run measures the same text. Numbers appear both
// as JSON numbers and as strings, which makes the typed reader handle both forms.
std::string catalog_text() {
  boost::json::array models;
  for (int i = 0; i < 10'000; ++i) {
    // For i = 40 the identifier is vendor-3/model-40-preview, as 40 % 37 is 3.
    boost::json::object model{{"modelId", fmt::format("vendor-{}/model-{}-preview", i % 37, i)},
                              {"displayName", fmt::format("Model {} (preview)", i)},
                              {"inputWeight", 100 + i % 900},
                              {"outputWeight", 400 + i % 1600},
                              {"creditMultiplier", fmt::format("{}.{}", 1 + i % 4, i % 10)},
                              {"contextLength", 128'000 + i},
                              {"inputModalities", boost::json::array{"text", "image"}}};
    // Present on 3,334 of the 10,000 models, so the reader meets the field both present and
    // absent.
    if (i % 3 == 0) model["description"] = "A general model for chat, code and documents.";
    models.push_back(std::move(model));
  }
  boost::json::array packs;
  // The largest tokenAmount is 1,000 * 1,000,000, which fits a 32-bit int. Beyond 2,147 packs the
  // product would overflow.
  for (int i = 0; i < 1'000; ++i)
    packs.push_back(boost::json::object{{"id", fmt::format("pack-{:04}", i)},
                                        {"code", fmt::format("TP_{}", i)},
                                        {"name", fmt::format("{} million tokens", i + 1)},
                                        {"tokenAmount", (i + 1) * 1'000'000},
                                        {"priceCents", fmt::format("{}", 990 + i)},
                                        {"grantKind", "paid"},
                                        {"validDays", 30 + i % 335},
                                        {"creditAmount", (i + 1) * 100},
                                        {"tier", i % 2 == 0 ? "standard" : "pro"}});
  boost::json::array grants;
  for (int i = 0; i < 20; ++i)
    grants.push_back(boost::json::object{
        {"kind", "trial"}, {"remaining", 100 * i}, {"expiresAt", "2030-01-01T00:00:00Z"}, {"tier", 1}});
  boost::json::object catalog{
      {"models", std::move(models)},
      {"tokenPacks", std::move(packs)},
      {"balance", boost::json::object{{"balance", "12345"}, {"creditedTotal", 20000}, {"deductedTotal", "7655"},
                                      {"grants", std::move(grants)}}},
      {"unit", boost::json::object{{"code", "credit"}, {"stdPerCredit", 1000}}},
      {"trial", boost::json::object{{"credits", "100"}, {"claimed", false}}}};
  return boost::json::serialize(catalog);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillop;
  // atoi gives 0 for text that is not a number, and the clamp raises it to 1, so the medians
  // always have a sample. The default is odd, which gives a true middle value.
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  auto const text = catalog_text();
  std::vector<double> ours, floor;
  std::size_t written = 0;
  std::size_t floor_written = 0;
  // One round more than asked for, because the first is run but not recorded.
  for (int round = 0; round < rounds + 1; ++round) {
    auto start = Steady::now();
    auto read = quillop_account::api_decode::typed<quillop_account::wire::relay::WireRelayCatalog>(
        quillop_account::ApiBody{.text = text, .value = {}});
    if (!read) {
      std::fprintf(stderr, "the catalog did not read\n");
      return 1;
    }
    // The wire records are moved into the conversion, as nothing reads them afterwards. The time
    // covers reading, converting and writing together.
    auto const shown = json::to_text(quillop_account::relay_view::into_catalog(std::move(*read)));
    double const ours_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    written = shown.size();

    // Timed right after the other side in the same round, so a slow spell of the machine tends to
    // touch both medians.
    start = Steady::now();
    auto const value = boost::json::parse(text);
    auto const again = boost::json::serialize(value);
    double const floor_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    // The size is read after the clock has stopped, and printing it later keeps the serialized
    // text in use.
    floor_written = again.size();
    // Skipped only after both sides have run, so neither enters the recorded rounds cold.
    if (round == 0) continue;  // warms the allocator and the caches
    ours.push_back(ours_ms);
    floor.push_back(floor_ms);
  }
  // Medians keep a few slow rounds from deciding the result: 30 ms against 12 ms gives 2.50,
  // within the goal.
  double const ratio = median(ours) / median(floor);
  std::printf("catalog %zu bytes, shown %zu bytes (round trip %zu), %d rounds\n", text.size(), written, floor_written,
              rounds);
  std::printf("read+convert+write   median %8.3f ms\n", median(ours));
  std::printf("parse+serialize      median %8.3f ms\n", median(floor));
  // The verdict is only printed. The exit code stays 0 when the goal is missed, and 1 is kept for
  // a catalog that did not read.
  std::printf("ratio %.2f (goal <= 3): %s\n", ratio, ratio <= 3.0 ? "within" : "OVER");
  return 0;
}
