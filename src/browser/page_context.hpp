#pragma once

// The host side of page extraction. The page extractor posts its payload's JSON text in
// frames of at most 8,000 characters ("quillop-internal://page-context/<opId>?i=&n=&d=");
// `PageContextCollector` reassembles them by operation id and completes the extraction once
// every slot is filled. An extraction expires 60 seconds after it began; expiry is tested
// only when `begin` or `collect` runs, on the clock it was given.
//
// Thread-safety: none; its owner guards it with one short lock (the frame handler holds it
// through collecting, parsing and the emit).

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillop::runtime {
class Clock;
}

namespace quillop::browser {

inline constexpr std::size_t kPageContextBudgetBytes = 200'000;
inline constexpr std::uint64_t kPageContextMaxFrames = 25;
inline constexpr std::chrono::milliseconds kPageContextExpiry = std::chrono::seconds(60);
inline constexpr std::string_view kPageContextOverBudget = "page context exceeded the 200KB budget";

struct PageContextComplete {
  std::string text;
  std::string tab_id;
};
struct PageContextOverBudget {
  std::string error;
  std::string tab_id;
};
struct PageContextPending {};
struct PageContextRejected {};
using PageContextOutcome = std::variant<PageContextComplete, PageContextOverBudget, PageContextPending, PageContextRejected>;

class PageContextCollector {
 public:
  // `clock` outlives the collector.
  explicit PageContextCollector(runtime::Clock& clock) : clock_(clock) {}

  // Registers a fresh extraction under `op_id`, replacing one there.
  void begin(std::string const& op_id, std::string tab_id);
  // Files frame `index` of `count`; the frame that fills the last slot completes it.
  PageContextOutcome collect(std::string const& op_id, std::uint64_t index, std::uint64_t count, std::string data);

  std::size_t pending() const { return entries_.size(); }

 private:
  struct Pending {
    std::string tab_id;
    std::vector<std::optional<std::string>> chunks;
    std::chrono::milliseconds started_at{};
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
  };
  void discard_expired();

  runtime::Clock& clock_;
  std::map<std::string, Pending> entries_;
};

// Hands one event to the interface; a refused one is dropped.
using EmitEvent = std::function<void(std::string name, boost::json::value payload)>;

// One intercepted frame navigation: checks the operation id (warn line "[browser]
// page-context frame with invalid opId dropped"), reads "i", "n" and "d" (the last occurrence
// of each decides), collects, and on completion emits "browser:page-context:<tab>" with the
// page's object (its keys in byte order, "opId" set) or an error object. Dropped frames are
// silent. Requires: the caller holds the collector's lock.
void handle_page_context_frame(PageContextCollector& collector, EmitEvent const& emit, std::string_view url);

// `value` with every object's keys in byte order.
boost::json::value sorted_keys(boost::json::value const& value);

}  // namespace quillop::browser
