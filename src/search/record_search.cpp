/*
 * Answers a task or thought search by scanning the given records in order and copying each match
 * into a hit. Both searches trim and lower-case the query once, then pass it to the shared
 * matching helpers, which lower-case the record's side themselves. Tasks go through a chain of
 * rules that yields the snippet along with the match, and the last rule reads a file; thoughts are
 * matched in memory alone. The JSON descriptions of hits and results come first and share nothing
 * with the scan.
 */
#include "search/record_search.hpp"

#include "fs/file_io.hpp"
#include "search/literal_match.hpp"
#include "search/snippet.hpp"
#include "task_store/task_docs.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <algorithm>
#include <optional>

namespace quillop::search {

// The local static is built on the first call and shared by later ones; C++ runs its initialiser
// once even when threads race to it. The strings are the JSON keys, so renaming a C++ member
// leaves the output as it is, while editing a string changes it for readers.
json::Record<TaskSearchHit> const& json_record(std::type_identity<TaskSearchHit>) {
  static auto const record = json::Record<TaskSearchHit>("TaskSearchHit")
                                 .required("id", &TaskSearchHit::id)
                                 .required("name", &TaskSearchHit::name)
                                 .required("snippet", &TaskSearchHit::snippet)
                                 .required("status", &TaskSearchHit::status)
                                 .required("workspaceId", &TaskSearchHit::workspace_id)
                                 .required("updatedAt", &TaskSearchHit::updated_at);
  return record;
}

json::Record<TaskSearchResult> const& json_record(std::type_identity<TaskSearchResult>) {
  static auto const record = json::Record<TaskSearchResult>("TaskSearchResult")
                                 .required("hits", &TaskSearchResult::hits)
                                 .required("total", &TaskSearchResult::total);
  return record;
}

json::Record<ThoughtSearchHit> const& json_record(std::type_identity<ThoughtSearchHit>) {
  static auto const record = json::Record<ThoughtSearchHit>("ThoughtSearchHit")
                                 .required("id", &ThoughtSearchHit::id)
                                 .required("snippet", &ThoughtSearchHit::snippet)
                                 .required("tags", &ThoughtSearchHit::tags)
                                 .required("updatedAt", &ThoughtSearchHit::updated_at);
  return record;
}

json::Record<ThoughtSearchResult> const& json_record(std::type_identity<ThoughtSearchResult>) {
  static auto const record = json::Record<ThoughtSearchResult>("ThoughtSearchResult")
                                 .required("hits", &ThoughtSearchResult::hits)
                                 .required("total", &ThoughtSearchResult::total);
  return record;
}

namespace {

// A final and an inner sigma count as one letter (literal_match.hpp).
bool lowered_contains(std::string_view text, std::string_view lowered_query) {
  // Only the text is lower-cased here, so a query passed with capitals would not match. Folding
  // must be applied to both sides, or a word ending in one sigma form would miss a query typed
  // with the other. An empty query is found in any text.
  return fold_sigma(text::to_lower(text)).find(fold_sigma(lowered_query)) != std::string::npos;
}

// Tags are tested one at a time, so a query cannot match across two of them: "ui, bug" does not
// find the tags "ui" and "bug", although the joined snippet reads that way.
bool any_tag_contains(std::vector<std::string> const& tags, std::string_view lowered_query) {
  return std::ranges::any_of(tags, [&](std::string const& tag) { return lowered_contains(tag, lowered_query); });
}

// Tags "ui" and "bug" give "tags: ui, bug". An empty list would give the bare label, but the
// caller asks only after a tag has matched.
std::string joined_tags(std::vector<std::string> const& tags) {
  std::string joined = "tags: ";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += tags[i];
  }
  return joined;
}

// The task's `task.md` as text; none when its folder is unknown or the file is not readable
// UTF-8 text.
std::optional<std::string> task_document(std::string_view task_id) {
  auto dir = task_store::task_docs_dir(task_id);
  if (!dir) return std::nullopt;
  // Not through a link or a pipe an agent left in the task's folder.
  auto bytes = fs::read_regular_file(*dir / "task.md", fs::LastLink::refuse);
  // Checked before the text is lower-cased or cut into a snippet, so binary content counts as no
  // document.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  // Moves the content out of its wrapper; returning `*bytes` plainly would copy the whole file.
  return std::move(*bytes);
}

// Why `task` matches `q`, cheapest rule first; none when it does not.
std::optional<std::string> task_snippet(task_center::Task const& task, std::string_view q) {
  // An empty string is a match without a snippet, unlike nullopt, which is no match. Without this
  // line an empty query would match by the name rule and show the name.
  if (q.empty()) return std::string();
  if (lowered_contains(task.name, q)) return task.name;
  if (task.description && lowered_contains(*task.description, q)) return *task.description;
  if (any_tag_contains(task.tags, q)) return joined_tags(task.tags);
  // Reached only when the name, description and tags have all failed, so a rare query costs up to
  // one file read for each task scanned.
  auto document = task_document(task.id);
  if (document && lowered_contains(*document, q)) return make_snippet(*document, q, kRecordSnippetBudget);
  return std::nullopt;
}

}  // namespace

TaskSearchResult search_tasks_in(std::vector<task_center::Task> const& tasks, std::string_view query,
                                 std::size_t limit) {
  // A query of blanks alone becomes empty here, and so matches every task.
  auto const q = text::to_lower(text::trim(query));
  TaskSearchResult result;
  for (auto const& task : tasks) {
    // Tested before the task is matched, so no `task.md` is read once the hits are full. A limit
    // of 0 gives an empty result.
    if (result.hits.size() >= limit) break;
    auto snippet = task_snippet(task, q);
    if (!snippet) continue;
    result.hits.push_back(TaskSearchHit{.id = task.id,
                                        .name = task.name,
                                        .snippet = std::move(*snippet),
                                        .status = task.status,
                                        .workspace_id = task.workspace_id,
                                        .updated_at = task.updated_at});
  }
  // Counts the hits returned, not all the matches: five matching tasks with a limit of 2 give a
  // total of 2.
  result.total = result.hits.size();
  return result;
}

ThoughtSearchResult search_thoughts_in(std::vector<thought::Thought> const& thoughts, std::string_view query,
                                       std::size_t limit) {
  auto const q = text::to_lower(text::trim(query));
  ThoughtSearchResult result;
  for (auto const& thought : thoughts) {
    if (result.hits.size() >= limit) break;
    // A thought is skipped only if the query is non-empty and neither content nor tags hold it.
    // When a tag alone matched, `make_snippet` below gets a query that the content does not
    // contain, and for an empty query it gets an empty one.
    if (!q.empty() && !lowered_contains(thought.content, q) && !any_tag_contains(thought.tags, q)) continue;
    result.hits.push_back(ThoughtSearchHit{.id = thought.id,
                                           .snippet = make_snippet(thought.content, q, kRecordSnippetBudget),
                                           .tags = thought.tags,
                                           .updated_at = thought.updated_at});
  }
  result.total = result.hits.size();
  return result;
}

}  // namespace quillop::search
