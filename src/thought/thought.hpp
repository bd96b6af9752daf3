#pragma once

// A thought: a short note with hashtags in its text, optional image references and the ids of
// the tasks made from it, kept as one small Markdown file with a front matter:
//
//   ---
//   id: 6f1c…
//   createdAt: 1700000000000
//   updatedAt: 1700000000000
//   tags: ["work","idea"]
//   images: []
//   convertedTaskIds: []
//   archived: true            (only for an archived thought)
//   ---
//
//   the content as written
//
// The pieces here are pure: they build, write and read the text of one thought and touch no
// file. `ThoughtStore` (thought_store.hpp) keeps the thoughts and their files.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/record.hpp"

namespace quillop::thought {

struct Thought {
  std::string id;  // a lower-case hyphenated version 4 UUID for thoughts made here
  std::string content;
  std::vector<std::string> tags;  // as `parse_tags` found them at creation, without "#"
  std::vector<std::string> images;
  std::vector<std::string> converted_task_ids;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::int64_t updated_at = 0;
  bool archived = false;  // only ever read from a file; nothing here sets it

  // A new thought, not stored: a fresh id, the tags of `content`, both times `now_ms`.
  // `content` is kept exactly as given.
  static Thought make(std::string content, std::vector<std::string> images, std::int64_t now_ms);

  friend bool operator==(Thought const&, Thought const&) = default;
};

// The JSON form: "id", "content", "tags", "images", "createdAt", "updatedAt",
// "convertedTaskIds", then "archived": true only for an archived thought.
json::Record<Thought> const& json_record(std::type_identity<Thought>);

// The hashtags of `text` in order of first appearance, each once (case-sensitive), without
// the "#". A "#" opens a tag at the start of the text or after white space or one of
// ( , : ; [ { （ ， ： ； 、 。 【; the tag is the longest run of ASCII letters and digits, "-",
// "_", kana and CJK ideographs after it. Scanning goes on at the character that ended a tag,
// so "#a#b" gives "a" alone.
std::vector<std::string> parse_tags(std::string_view text);

// `list` as a compact JSON array of strings: ["a","b"].
std::string encode_string_list(std::vector<std::string> const& list);

// The list in a front-matter value: a JSON array of strings, else a bracketed list of
// comma-separated pieces (blanks and surrounding double quotes dropped, empty pieces
// skipped), else nothing. Never fails.
std::vector<std::string> decode_string_list(std::string_view value);

// The whole file text of `thought`, every line ended by a line feed; the content follows
// the front matter and an empty line, with one line feed added unless it ends in one.
std::string serialize_thought(Thought const& thought);

// Reads a thought file's text (the front matter in LF or CRLF lines). The failure is the
// reason a loader reports: "missing frontmatter", "missing id" or "missing createdAt".
// The content comes back without its leading line breaks and trailing white space; the tags
// are the file's own.
std::expected<Thought, std::string> parse_thought_file(std::string_view text);

// The month folder of `created_at` in UTC, "YYYY-MM" (2023-11 for 1700000000000); a time
// outside the calendar's range gives the month of `now_ms`.
std::string month_folder_name(std::int64_t created_at, std::int64_t now_ms);

}  // namespace quillop::thought
