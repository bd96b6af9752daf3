/*
 * Reassembles a page's extraction payload from numbered frames and emits it as one event. A
 * frame's URL is split into operation id, index, count and data; the collector files the data
 * under the id, and the frame that fills the last slot yields the joined text, which is parsed and
 * emitted with sorted keys. An id must be registered through `begin` before its frames arrive,
 * since frames for an unknown id are rejected.
 */
#include "browser/page_context.hpp"

#include "browser/url.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace quillop::browser {

void PageContextCollector::discard_expired() {
  auto const now = clock_.now();
  // The age runs from `begin`; arriving frames do not extend it. An entry begun at 5,000 ms is
  // still there at 64,999 and gone at 65,000.
  std::erase_if(entries_, [&](auto const& entry) { return now - entry.second.started_at >= kPageContextExpiry; });
}

void PageContextCollector::begin(std::string const& op_id, std::string tab_id) {
  discard_expired();
  entries_[op_id] = Pending{.tab_id = std::move(tab_id), .chunks = {}, .started_at = clock_.now()};
}

PageContextOutcome PageContextCollector::collect(std::string const& op_id, std::uint64_t index, std::uint64_t count,
                                                 std::string data) {
  discard_expired();
  // Bounds `count` before it sizes the slot vector, and `index` before it subscripts it: with a
  // count of 3 the indexes 0 to 2 pass.
  if (!(index < count && count >= 1 && count <= kPageContextMaxFrames)) return PageContextRejected{};
  auto found = entries_.find(op_id);
  if (found == entries_.end()) return PageContextRejected{};
  auto& entry = found->second;
  // No slots yet means this is the first frame, which fixes the count that later frames must
  // repeat.
  if (entry.chunks.empty()) {
    entry.expected = count;
    entry.chunks.resize(count);
  } else if (count != entry.expected) {
    return PageContextRejected{};
  }
  // A repeated index keeps the first data and is not counted, so `received` equals the number of
  // filled slots and the join below can dereference each one.
  if (entry.chunks[index]) return PageContextRejected{};
  entry.chunks[index] = std::move(data);
  if (++entry.received < entry.expected) return PageContextPending{};
  std::string text;
  for (auto const& chunk : entry.chunks) text += *chunk;
  // Moved out before the erase, which destroys the entry that `entry` refers to.
  std::string tab_id = std::move(entry.tab_id);
  entries_.erase(found);
  // The limit is on bytes, and exactly 200,000 still pass. The entry is gone either way.
  if (text.size() <= kPageContextBudgetBytes) return PageContextComplete{std::move(text), std::move(tab_id)};
  return PageContextOverBudget{std::string(kPageContextOverBudget), std::move(tab_id)};
}

boost::json::value sorted_keys(boost::json::value const& value) {
  if (value.is_array()) {
    boost::json::array out;
    out.reserve(value.as_array().size());
    for (auto const& item : value.as_array()) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string_view, boost::json::value const*>> members;
  for (auto const& member : value.as_object()) members.emplace_back(member.key(), &member.value());
  std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
  // The JSON object keeps insertion order, so inserting in sorted order is enough: {"b":1,"a":2}
  // becomes {"a":2,"b":1}.
  boost::json::object out;
  out.reserve(members.size());
  for (auto const& [key, member] : members) out.emplace(key, sorted_keys(*member));
  return out;
}

void handle_page_context_frame(PageContextCollector& collector, EmitEvent const& emit, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return;
  std::string_view path = parsed->encoded_path();
  while (path.starts_with("/")) path.remove_prefix(1);
  std::string const op_id(path);
  // The path is still percent-encoded here, so an id holding an escape fails on its "%".
  if (!is_operation_id(op_id)) {
    log::unified_log(log::LogLevel::warn, "[browser] page-context frame with invalid opId dropped");
    return;
  }
  std::optional<std::string> data, count_text, index_text;
  // Values arrive percent-decoded. A key without a value counts as present but empty: that is a
  // valid chunk for "d", while an empty "n" or "i" fails to parse below.
  for (auto const& param : parsed->params()) {
    if (param.key == "d") data = param.has_value ? std::string(param.value) : std::string();
    else if (param.key == "n") count_text = param.has_value ? std::string(param.value) : std::string();
    else if (param.key == "i") index_text = param.has_value ? std::string(param.value) : std::string();
  }
  if (!data || !count_text || !index_text) return;
  auto count = parse_unsigned(*count_text);
  auto index = parse_unsigned(*index_text);
  if (!count || !index) return;
  auto outcome = collector.collect(op_id, *index, *count, std::move(*data));
  if (auto* complete = std::get_if<PageContextComplete>(&outcome)) {
    boost::json::value payload;
    if (auto read = json::parse(complete->text)) {
      payload = std::move(*read);
    } else {
      payload = boost::json::object{
          {"ok", false},
          {"error", "invalid extraction payload: " + read.error().render(json::Rendering::with_position)}};
    }
    // Overwrites an "opId" the page supplied. A payload that is valid JSON but no object, such as
    // an array, goes out without one.
    if (payload.is_object()) payload.as_object()["opId"] = op_id;
    emit("browser:page-context:" + complete->tab_id, sorted_keys(payload));
  } else if (auto* over = std::get_if<PageContextOverBudget>(&outcome)) {
    emit("browser:page-context:" + over->tab_id,
         sorted_keys(boost::json::object{{"ok", false}, {"error", over->error}, {"opId", op_id}}));
  }
}

}  // namespace quillop::browser
