#include "config/config_io.hpp"

#include "base/try.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "config/config_json.hpp"
#include "base/os_error.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace quillop::config::config_io {

namespace {

namespace fs = std::filesystem;

std::filesystem::path sibling(fs::path const& path, std::string_view suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

// The text of each step of the replacement that can fail.
std::string write_failure_text(quillop::fs::WriteFailure const& failure) {
  using quillop::fs::WriteStep;
  std::string_view prefix;
  switch (failure.step) {
    case WriteStep::create_temporary: prefix = "[config-io] Cannot open tmp config: "; break;
    case WriteStep::write_temporary: prefix = "[config-io] Cannot write tmp config: "; break;
    case WriteStep::sync_temporary: prefix = "[config-io] Cannot fsync tmp config: "; break;
    case WriteStep::replace: prefix = "[config-io] Cannot rename tmp config: "; break;
    case WriteStep::open_folder: prefix = "[config-io] Cannot open config dir for fsync: "; break;
    case WriteStep::sync_folder: prefix = "[config-io] Cannot fsync config dir: "; break;
  }
  return std::string(prefix) + base::os_error_text(failure.error);
}

bool is_appearance(boost::json::value const* value) {
  if (value == nullptr || !value->is_string()) return false;
  std::string_view const mode = value->get_string();
  return mode == "dark" || mode == "light" || mode == "system";
}

// The text this process last wrote to each configuration file, by path, and the value a
// parse of that text gives. Text our writer made from a normalised value reads back to that
// value and writes back to itself, so a file that still holds it byte for byte is its own
// written form, and its value is known without reading the text: the update need neither
// parse it nor write it again to learn what it stands for. Whatever else a file holds
// (another writer's text, a byte-order mark) is read and written out afresh.
//
// The value is handed out once (the update changes it) and kept again only beside the text
// written from it, so the memo never holds a value its text does not read back to.
class WrittenTexts {
 public:
  struct Match {
    bool holds = false;                       // the file holds our last text
    std::optional<boost::json::value> value;  // ... and this is what it reads back to
  };

  Match match(fs::path const& path, std::string_view content) {
    std::lock_guard lock(mutex_);
    auto const found = written_.find(path.native());
    if (found == written_.end() || found->second.text != content) return {};
    return Match{.holds = true, .value = std::exchange(found->second.value, std::nullopt)};
  }

  // Requires: `value`, when given, is what parsing `text` gives.
  void remember(fs::path const& path, std::string text, std::optional<boost::json::value> value) {
    std::lock_guard lock(mutex_);
    written_.insert_or_assign(path.native(), Written{std::move(text), std::move(value)});
  }

 private:
  struct Written {
    std::string text;
    std::optional<boost::json::value> value;
  };

  std::mutex mutex_;
  std::map<std::string, Written> written_;  // guarded by mutex_
};

WrittenTexts& written_texts() {
  static WrittenTexts texts;
  return texts;
}

// An arena for the value of a file of `text_size` bytes: its nodes are allocated in a few
// blocks and freed with the value at once.
boost::json::storage_ptr value_arena(std::size_t text_size) {
  return boost::json::make_shared_resource<boost::json::monotonic_resource>(text_size * 2);
}

// What a parse of `text`, the written form of `value`, gives, on an arena of its own.
std::optional<boost::json::value> read_back(boost::json::value const& value, std::string_view text) {
  return json::read_back_value(value, value_arena(text.size()));
}

// The file's bytes, or nothing when there is no file, with the texts of read_config_json.
std::expected<std::optional<std::string>, std::string> read_config_bytes(std::filesystem::path const& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::optional<std::string>();
  auto content = quillop::fs::read_file(path);
  if (!content) return std::unexpected("[config-io] Cannot read config.json: " + base::os_error_text(content.error()));
  return std::optional<std::string>(std::move(*content));
}

std::expected<boost::json::value, std::string> parse_config_bytes(std::string_view content,
                                                                  boost::json::storage_ptr storage = {}) {
  if (!text::is_valid_utf8(content))
    return std::unexpected(std::string("[config-io] Cannot read config.json: the file is not valid UTF-8"));
  auto parsed = parse_config_text(quillop::fs::strip_bom(content), std::move(storage));
  if (!parsed) return std::unexpected("[config-io] Cannot parse config.json: " + parsed.error());
  return std::move(*parsed);
}

std::expected<boost::json::value, std::string> read_config(std::filesystem::path const& path) {
  QUILLOP_TRY(auto content, read_config_bytes(path));
  if (!content) return boost::json::value(boost::json::object());
  return parse_config_bytes(*content);
}

// Copies the file to "config.json.bak" with the file's permission bits; a failure is ignored.
// The copy is a new file renamed into place, as the file itself is: a link planted at the
// backup's name is replaced, never written through to whatever it points at.
void write_backup(fs::path const& path) {
  auto const previous = quillop::fs::read_file(path);
  if (!previous) return;
  (void)quillop::fs::write_file_atomically(sibling(path, ".bak"), *previous, quillop::fs::options_keeping_mode(path));
}

// The locked section: steps from reading to the folder flush. Its error texts reach the
// caller unchanged.
std::expected<boost::json::value, std::string> update_under_lock(fs::path const& path, Backup backup,
                                                                 ConfigChange const& change) {
  // The file is read every time; only bytes that are exactly our last text skip the parse.
  QUILLOP_TRY(auto content, read_config_bytes(path));
  auto ours = content ? written_texts().match(path, *content) : WrittenTexts::Match{};
  // Constructed from the kept value, not assigned: an assignment would copy it off its arena.
  auto read = [&]() -> std::expected<boost::json::value, std::string> {
    if (ours.value) return std::move(*ours.value);
    if (content) return parse_config_bytes(*content, value_arena(content->size()));
    return boost::json::value(boost::json::object());
  }();
  QUILLOP_TRY(boost::json::value value, std::move(read));
  normalize_theme_fields(value);
  // The written form stands for the before-value: equal values always give equal texts
  // (keys are sorted, integers exact, doubles in their one shortest form), and it costs
  // less than a deep copy and a deep comparison of a large file. The one pair of equal
  // values with different texts, 0.0 and -0.0, at worst costs a needless write. A file that
  // holds what this process last wrote there is that form already.
  std::string const before = ours.holds ? std::move(*content) : write_config_text(value);
  QUILLOP_TRY_VOID(change(value));
  normalize_theme_fields(value);
  std::string bytes;
  bytes.reserve(before.size() + 256);
  json::serialize_to(bytes, value, json::Layout::pretty, json::KeyOrder::sorted);
  if (bytes == before) {
    // Our text is still the file's: its value is kept for the next update, as the one it
    // handed out may be changed by the caller.
    if (ours.holds) {
      auto kept = read_back(value, bytes);
      written_texts().remember(path, std::move(bytes), std::move(kept));
    }
    return value;
  }

  // Flushed, renamed into place and the folder flushed: the file is whole after any crash.
  // The value to keep beside the text is made while the device writes the text.
  std::optional<boost::json::value> kept;
  auto staged = quillop::fs::StagedWrite::stage(
      path, bytes, {.durability = quillop::fs::Durability::file_and_folder, .mode = 0600, .locked_temporary_suffix = ".tmp.vesk"},
      [&] { kept = read_back(value, bytes); });
  if (!staged) return std::unexpected(write_failure_text(staged.error()));
  if (backup == Backup::yes) write_backup(path);
  auto committed = staged->commit();
  // Remembered whatever the outcome: the text is our writer's whether or not it took its
  // place, and its value is what it reads back to either way.
  written_texts().remember(path, std::move(bytes), std::move(kept));
  if (!committed) return std::unexpected(write_failure_text(committed.error()));
  return value;
}

}  // namespace

std::expected<boost::json::value, std::string> read_config_json(std::filesystem::path const& path) {
  return read_config(path);
}

std::expected<boost::json::value, std::string> with_config_lock(std::filesystem::path const& path, Backup backup,
                                                                 ConfigChange const& change) {
  return with_config_lock(path, backup, change, kConfigLockOptions);
}

std::expected<boost::json::value, std::string> with_config_lock(std::filesystem::path const& path, Backup backup,
                                                                 ConfigChange const& change,
                                                                 quillop::fs::file_lock::FileLockOptions const& lock_options) {
  if (auto const parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return std::unexpected("[config-io] Cannot create config dir: " + base::os_error_text(error));
  }
  using Outcome = std::expected<boost::json::value, std::string>;
  // The locked section's own failures travel inside a successful lock result, so that
  // they keep their texts instead of taking the lock's I/O wording.
  auto locked = quillop::fs::file_lock::with_file_lock_blocking(
      sibling(path, ".lock"), lock_options,
      [&]() -> std::expected<Outcome, quillop::fs::file_lock::FileLockError> { return update_under_lock(path, backup, change); });
  if (!locked) {
    auto const& error = locked.error();
    if (error.kind() == quillop::fs::file_lock::FileLockError::Kind::busy) return std::unexpected(error.text());
    return std::unexpected("[config-io] " + error.io_error());
  }
  return std::move(*locked);
}

void normalize_theme_fields(boost::json::value& value) {
  auto* object = value.if_object();
  if (object == nullptr) return;

  std::string appearance = "system";
  if (auto const* mode = object->if_contains("appearanceMode"); is_appearance(mode)) {
    appearance = mode->get_string();
  } else if (auto const* legacy = object->if_contains("theme"); is_appearance(legacy)) {
    appearance = legacy->get_string();
  }

  std::string theme_id(kDefaultThemeId);
  bool explicit_choice = false;
  auto const* id = object->if_contains("themeId");
  std::string_view const trimmed = id != nullptr && id->is_string() ? text::trim(id->get_string()) : std::string_view{};
  if (!trimmed.empty()) {
    auto const* chosen = object->if_contains("themeSelectionExplicit");
    if (chosen != nullptr && chosen->is_bool()) {
      if (chosen->get_bool()) {
        theme_id = trimmed;
        explicit_choice = true;
      }
    } else if (trimmed != kDefaultThemeId) {
      theme_id = trimmed;
      explicit_choice = true;
    }
  }

  (*object)["appearanceMode"] = appearance;
  (*object)["themeId"] = theme_id;
  (*object)["themeSelectionExplicit"] = explicit_choice;
  object->erase("theme");
}

std::string read_theme_bootstrap_selection(std::filesystem::path const& path) {
  boost::json::value value = read_config_json(path).value_or(boost::json::value(boost::json::object()));
  normalize_theme_fields(value);
  if (auto const* object = value.if_object()) {
    if (auto const* mode = object->if_contains("appearanceMode"); mode != nullptr && mode->is_string())
      return std::string(mode->get_string());
  }
  return "system";
}

}  // namespace quillop::config::config_io
