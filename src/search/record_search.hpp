#pragma once

// The task and thought search: no index, a case-insensitive substring test over the records
// a store list answered, with snippets that explain each match. The callers copy the list
// out of the store first, so the store's lock is not held while this runs.
//
// Blocking: the task search may read a task's `task.md`. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "task_center/task.hpp"
#include "thought/thought.hpp"

namespace quillop::search {

// The snippet budget of both searches.
inline constexpr std::size_t kRecordSnippetBudget = 180;

struct TaskSearchHit {
  std::string id;
  std::string name;
  std::string snippet;
  task_center::TaskStatus status = task_center::TaskStatus::todo;
  std::string workspace_id;
  std::int64_t updated_at = 0;
};

struct TaskSearchResult {
  std::vector<TaskSearchHit> hits;
  std::uint64_t total = 0;
};

struct ThoughtSearchHit {
  std::string id;
  std::string snippet;
  std::vector<std::string> tags;
  std::int64_t updated_at = 0;
};

struct ThoughtSearchResult {
  std::vector<ThoughtSearchHit> hits;
  std::uint64_t total = 0;
};

json::Record<TaskSearchHit> const& json_record(std::type_identity<TaskSearchHit>);
json::Record<TaskSearchResult> const& json_record(std::type_identity<TaskSearchResult>);
json::Record<ThoughtSearchHit> const& json_record(std::type_identity<ThoughtSearchHit>);
json::Record<ThoughtSearchResult> const& json_record(std::type_identity<ThoughtSearchResult>);

// The hits among `tasks` (in their order, at most `limit`) for `query`, trimmed and
// lower-cased here. The first rule that holds decides a task's snippet: an empty query (no
// snippet), its name (the whole name), its description (the whole description), a tag
// ("tags: " and every tag), its `task.md` (a snippet around the match). A task whose document
// folder is unknown or whose `task.md` cannot be read as text matches by the others only.
TaskSearchResult search_tasks_in(std::vector<task_center::Task> const& tasks, std::string_view query,
                                 std::size_t limit);

// The hits among `thoughts` (in their order, at most `limit`): an empty query, or the
// lower-cased content or any lower-cased tag holding it. The snippet is always cut from the
// content.
ThoughtSearchResult search_thoughts_in(std::vector<thought::Thought> const& thoughts, std::string_view query,
                                       std::size_t limit);

}  // namespace quillop::search
