/*
 * Reads and writes the worktree list and reads the configured maximum. Loading works element by
 * element: the file is parsed into raw JSON values, each is checked for a full set of strings, and
 * just the ones that pass are converted, so one damaged element does not cost the rest. Saving
 * goes the other way through the record description, whose key names must agree with those the
 * loader checks. Loading does not report failure to its caller, so the log is where a salvage or a
 * non-array file shows up.
 */
#include "worktree/registry.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/config_json.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

namespace quillop::worktree {
namespace {

constexpr std::string_view kRegistryFile = "worktrees.json";
constexpr std::uint64_t kDefaultMaxCount = 15;
// How many dropped elements the salvage warning describes one by one.
constexpr std::size_t kDescribedDrops = 4;

// Empty strings get a name of their own because an empty required field disqualifies a record just
// as a missing one does. The three number kinds share one name.
std::string_view kind_of(boost::json::value const& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return value.get_string().empty() ? "empty-string" : "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "null";
}

// The reasons an object is not a whole record, joined with ","; empty for a whole one.
std::string reasons_against(boost::json::object const& object) {
  // The keys a record cannot do without; "purpose" is left out since it has a default.
  static constexpr std::string_view keys[] = {"id",         "repoRoot",    "sourceWorkspace",
                                              "path",       "branch",      "baseBranch",
                                              "baseCommit", "createdAt",   "lastActiveAt"};
  std::string reasons;
  for (auto key : keys) {
    auto const* value = object.if_contains(key);
    std::string_view kind = value ? kind_of(*value) : std::string_view("absent");
    // Only a non-empty string passes. An object with "id" empty and "path" set to 3, the rest
    // whole, gives "id:empty-string,path:number".
    if (kind == "string") continue;
    if (!reasons.empty()) reasons += ',';
    reasons += fmt::format("{}:{}", key, kind);
  }
  return reasons;
}

// Requires a string under the key, which holds for objects `reasons_against` found whole.
std::string text_at(boost::json::object const& object, std::string_view key) {
  return std::string(object.at(key).get_string());
}

WorktreeRecord record_from(boost::json::object const& object) {
  WorktreeRecord record{
      .id = text_at(object, "id"),
      .repo_root = text_at(object, "repoRoot"),
      .source_workspace = text_at(object, "sourceWorkspace"),
      .path = text_at(object, "path"),
      .branch = text_at(object, "branch"),
      .base_branch = text_at(object, "baseBranch"),
      .base_commit = text_at(object, "baseCommit"),
      .purpose = default_purpose(),
      .created_at = text_at(object, "createdAt"),
      .last_active_at = text_at(object, "lastActiveAt"),
  };
  // An absent, empty or non-string purpose leaves the default in place.
  if (auto const* purpose = object.if_contains("purpose"); purpose && purpose->is_string() && !purpose->get_string().empty())
    record.purpose = std::string(purpose->get_string());
  return record;
}

}  // namespace

// The static is built once, on the first call, and callers share it by reference. A required key
// renamed here but not in `reasons_against` and `record_from` would make the next load drop the
// records just saved.
json::Record<WorktreeRecord> const& json_record(std::type_identity<WorktreeRecord>) {
  static auto const record = json::Record<WorktreeRecord>("WorktreeRecord")
                                 .required("id", &WorktreeRecord::id)
                                 .required("repoRoot", &WorktreeRecord::repo_root)
                                 .required("sourceWorkspace", &WorktreeRecord::source_workspace)
                                 .required("path", &WorktreeRecord::path)
                                 .required("branch", &WorktreeRecord::branch)
                                 .required("baseBranch", &WorktreeRecord::base_branch)
                                 .required("baseCommit", &WorktreeRecord::base_commit)
                                 .defaulted_from("purpose", &WorktreeRecord::purpose, &default_purpose)
                                 .required("createdAt", &WorktreeRecord::created_at)
                                 .required("lastActiveAt", &WorktreeRecord::last_active_at);
  return record;
}

std::string default_purpose() { return "session"; }

std::optional<std::filesystem::path> registry_path() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  return *data / kRegistryFile;
}

std::vector<WorktreeRecord> load_registry() {
  std::vector<WorktreeRecord> records;
  auto path = registry_path();
  if (!path) return records;
  auto bytes = fs::read_file(*path);
  // Invalid UTF-8 is treated like a missing file: an empty list and no warning.
  if (!bytes || !text::is_valid_utf8(*bytes)) return records;
  auto elements = json::from_text<std::vector<boost::json::value>>(fs::strip_bom(*bytes));
  if (!elements) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[worktree] registry is not a JSON array, ignoring file ({})",
                                 elements.error().render(json::Rendering::with_position)));
    return records;
  }
  std::vector<std::string> drops;
  for (std::size_t index = 0; index < elements->size(); ++index) {
    auto const& element = (*elements)[index];
    std::string reasons;
    // A string element is named plainly here, since whether it is empty does not matter when an
    // object was expected; `kind_of` could say "empty-string".
    if (!element.is_object())
      reasons = fmt::format("not-object({})", element.is_string() ? "string" : kind_of(element));
    else
      reasons = reasons_against(element.get_object());
    if (!reasons.empty()) {
      // The index is the element's position in the file, counted from zero, as in "[2]
      // branch:absent".
      drops.push_back(fmt::format("[{}] {}", index, reasons));
      continue;
    }
    records.push_back(record_from(element.get_object()));
  }
  if (!drops.empty()) {
    std::string details;
    // Six drops give four descriptions joined by " | " and then "; 2 more", which keeps a badly
    // damaged file from flooding the log.
    for (std::size_t index = 0; index < drops.size() && index < kDescribedDrops; ++index) {
      if (index > 0) details += " | ";
      details += drops[index];
    }
    if (drops.size() > kDescribedDrops) details += fmt::format("; {} more", drops.size() - kDescribedDrops);
    log::unified_log(log::LogLevel::warn, fmt::format("[worktree] registry salvaged: kept {} record(s), dropped {} ({})",
                                                      records.size(), drops.size(), details));
  }
  return records;
}

std::string registry_text(std::vector<WorktreeRecord> const& records) {
  if (records.empty()) return "[]";
  return json::to_text(records, json::Layout::pretty);
}

std::expected<void, std::string> save_registry(std::vector<WorktreeRecord> const& records) {
  auto path = registry_path();
  if (!path) return std::unexpected(std::string("home dir unavailable"));
  auto const text = registry_text(records);
  std::error_code error;
  // A folder that already exists is not an error here, so saving works the same the first time and
  // later.
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(error.message());
  // A fixed temporary name: a crash leaves at most this one file, which the next save truncates.
  auto written = fs::write_file_atomically(*path, text,
                                           fs::WriteOptions{.durability = fs::Durability::file_and_folder,
                                                            .locked_temporary_suffix = ".tmp"});
  if (!written) return std::unexpected(written.error().error.message());
  return {};
}

std::uint64_t read_worktree_max_count() {
  auto data = identity::quillop_data_dir();
  if (!data) return kDefaultMaxCount;
  auto bytes = fs::read_file(*data / "config.json");
  if (!bytes) return kDefaultMaxCount;
  auto value = config::config_io::parse_config_text(fs::strip_bom(*bytes));
  if (!value || !value->is_object()) return kDefaultMaxCount;
  auto const* count = value->get_object().if_contains("worktreeMaxCount");
  // Only a signed integer counts: 20.5, "20" or a number too large for int64 gives the default.
  if (!count || !count->is_int64()) return kDefaultMaxCount;
  auto const number = count->get_int64();
  // The sign is tested before the cast, because -1 as an unsigned value would become a huge limit.
  // Zero passes through and turns the limit off.
  return number < 0 ? kDefaultMaxCount : static_cast<std::uint64_t>(number);
}

}  // namespace quillop::worktree
