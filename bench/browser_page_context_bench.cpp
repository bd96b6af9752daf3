// Page-context frames through the host's handler against the bare parsing they need, in one
// run, as a ratio: 100,000 frames of 8,000 characters (20,000 extractions of five frames, each
// completed, its JSON read and its event built) through `handle_page_context_frame`, against
// Boost.URL parsing and form-decoding of the same URLs alone. Goal: at most 1.5x.

#include "browser/page_context.hpp"
#include "runtime/clock.hpp"

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace quillop;
using Clock = std::chrono::steady_clock;

constexpr int kExtractions = 20'000;
constexpr int kFramesEach = 5;
constexpr std::size_t kChunk = 8'000;

std::string component(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

}  // namespace

int main() {
  // One payload of five 8,000-character slices: {"ok":true,"text":"…"}.
  std::string payload = R"({"ok":true,"text":")";
  while (payload.size() < kChunk * kFramesEach - 2) payload += "word ";
  payload.resize(kChunk * kFramesEach - 2);
  payload += "\"}";
  std::vector<std::string> slices;
  for (int i = 0; i < kFramesEach; ++i) slices.push_back(component(payload.substr(i * kChunk, kChunk)));

  std::vector<std::string> urls;
  std::vector<std::string> ids;
  urls.reserve(static_cast<std::size_t>(kExtractions) * kFramesEach);
  for (int e = 0; e < kExtractions; ++e) {
    ids.push_back("op-" + std::to_string(e));
    for (int i = 0; i < kFramesEach; ++i)
      urls.push_back("quillop-internal://page-context/" + ids.back() + "?i=" + std::to_string(i) +
                     "&n=" + std::to_string(kFramesEach) + "&d=" + slices[i]);
  }

  // Baseline: parse each URL and form-decode its pairs, keeping the data.
  std::size_t kept = 0;
  auto const base_start = Clock::now();
  for (auto const& url : urls) {
    auto parsed = boost::urls::parse_uri(url);
    for (auto const& param : parsed->params())
      if (param.key == "d") kept += param.value.size();
  }
  auto const base = Clock::now() - base_start;

  runtime::ManualClock clock;
  browser::PageContextCollector collector(clock);
  std::size_t events = 0;
  browser::EmitEvent emit = [&](std::string, boost::json::value payload) { events += payload.is_object(); };
  auto const host_start = Clock::now();
  for (int e = 0; e < kExtractions; ++e) {
    collector.begin(ids[e], "t1");
    for (int i = 0; i < kFramesEach; ++i)
      browser::handle_page_context_frame(collector, emit, urls[static_cast<std::size_t>(e) * kFramesEach + i]);
  }
  auto const host = Clock::now() - host_start;

  double const base_ms = std::chrono::duration<double, std::milli>(base).count();
  double const host_ms = std::chrono::duration<double, std::milli>(host).count();
  std::printf("frames=%zu events=%zu (kept %zu bytes)\n", urls.size(), events, kept);
  std::printf("baseline parse+decode: %.1f ms  handler: %.1f ms  ratio: %.2fx (goal <= 1.5x)\n", base_ms, host_ms,
              host_ms / base_ms);
  return events == static_cast<std::size_t>(kExtractions) ? 0 : 1;
}
