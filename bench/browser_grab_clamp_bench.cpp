// The host's reading of a hostile grab payload against the bare parse it needs, in one run, as
// a ratio: `boost::json::parse` of a 1 MiB payload followed by `clamp_grab_payload`, against
// `boost::json::parse` of the same text alone; the median of 20 of each, taken in turns.
// Goal: at most 1.3x (the clamp reads only the first elements of lists and copies at most
// each budget).

#include "browser/grab/clamp.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Huge texts, ten thousand attributes (handlers and data- ones among them), script links,
// long lists and fields the host does not know, just over 1 MiB of JSON.
std::string hostile_payload() {
  json::object attributes;
  for (int i = 0; i < 10'000; ++i) attributes["data-k" + std::to_string(i)] = "v";
  for (int i = 0; i < 200; ++i) attributes["onclick" + std::to_string(i)] = "steal()";
  attributes["href"] = "javascript:steal()";
  attributes["src"] = "https://cdn.example.test/a.js?access_token=abc";
  attributes["aria-label"] = std::string(3000, 'l');
  std::string const huge(90'000, 'h');
  json::array many;
  for (int i = 0; i < 1000; ++i) many.push_back(json::value(std::string(100, 'n')));
  json::object payload{
      {"page", {{"sanitizedUrl", "javascript:steal()"}, {"title", huge}, {"capturedAt", huge}}},
      {"target",
       {{"tagName", huge},
        {"selector", huge},
        {"htmlSnippet", huge},
        {"nearbyElements", many},
        {"attributes", attributes},
        {"computedStyles", {{"background-color", huge}}},
        {"evil", huge}}},
      {"nearbyText", many},
      {"ancestorPath", many},
      {"screenshot", huge}};
  auto text = json::serialize(payload);
  return text;
}

}  // namespace

int main() {
  auto const text = hostile_payload();
  std::vector<double> clamp_ms, parse_ms;
  std::size_t sink = 0;
  auto clamped = [&] {
    auto const start = Clock::now();
    auto value = json::parse(text);
    auto out = quillop::browser_grab::clamp::clamp_grab_payload(value);
    clamp_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    sink += out ? out->size() : 0;
  };
  auto parsed = [&] {
    auto const start = Clock::now();
    auto value = json::parse(text);
    parse_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    sink += value.is_object() ? value.as_object().size() : 0;
  };
  clamped();
  parsed();
  clamp_ms.clear();
  parse_ms.clear();
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      clamped();
      parsed();
    } else {
      parsed();
      clamped();
    }
  }
  double const clamp_median = median(clamp_ms), parse_median = median(parse_ms);
  std::printf(
      "%zu bytes of hostile payload: parse and clamp median %.3f ms, parse alone median %.3f ms, "
      "ratio %.2fx "
      "(goal <= 1.3x; %d rounds; %zu)\n",
      text.size(), clamp_median, parse_median, clamp_median / parse_median, kRounds, sink);
  return 0;
}
