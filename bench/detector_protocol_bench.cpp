// The check of a detector's answer against plain Boost.JSON parsing of the same bytes: an
// activating answer of about 250 KB, printed with indentation, whose checkpoint and hand-off
// lie just under their limits when written compactly. The check reads the records strictly,
// validates the event and hand-off, and writes the checkpoint and hand-off once more to
// measure them. Run: build/bench/programs/detector_protocol_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "json/json.hpp"
#include "task_trigger/detector_protocol.hpp"

namespace bench {

namespace json = quillop::json;
namespace task_trigger = quillop::task_trigger;

std::string const& answer() {
  static std::string const text = [] {
    boost::json::array seen;
    // About 60 KB compactly: under the checkpoint's 65536 bytes.
    for (int i = 0; i < 1350; ++i)
      seen.push_back(
          boost::json::object{{"id", "item-" + std::to_string(100000 + i)}, {"rev", 1000 + i}});
    boost::json::array items;
    // About 85 KB compactly, so the whole hand-off stays under 131072 bytes.
    for (int i = 0; i < 640; ++i)
      items.push_back(
          boost::json::object{{"number", i},
                              {"title", "Fix the flaky build step " + std::to_string(i)},
                              {"labels", boost::json::array{"bug", "ci"}},
                              {"score", 0.5 + i}});
    boost::json::object const output{
        {"protocolVersion", 1},
        {"control",
         boost::json::object{
             {"decision", "activate"},
             {"reason",
              boost::json::object{{"code", "new-issues"},
                                  {"message", "640 issues changed since the last check"}}},
             {"event", boost::json::object{{"id", "issues-2025-03-01T08:00:00Z"},
                                           {"kind", "Issue.Changed"},
                                           {"occurredAt", "2025-03-01T08:00:00.123+01:00"}}},
             {"nextCheckpoint", boost::json::object{{"seen", seen}}}}},
        {"handoff", boost::json::object{{"summary", "640 issues changed"},
                                        {"text", std::string(30000, 'x')},
                                        {"data", boost::json::object{{"items", items}}}}},
    };
    return json::serialize(output, json::Layout::pretty) + "\n";
  }();
  return text;
}

void BM_parse_detector_output(benchmark::State& state) {
  auto const& text = answer();
  if (auto const checked = task_trigger::parse_detector_output(text); !checked) {
    state.SkipWithError((checked.error().code + ": " + checked.error().message).c_str());
    return;
  }
  for (auto _ : state) {
    auto parsed = task_trigger::parse_detector_output(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["answer_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_parse_detector_output)->Unit(benchmark::kMicrosecond);

void BM_boost_json_parse(benchmark::State& state) {
  auto const& text = answer();
  for (auto _ : state) {
    auto parsed = boost::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_boost_json_parse)->Unit(benchmark::kMicrosecond);

}  // namespace bench

BENCHMARK_MAIN();
