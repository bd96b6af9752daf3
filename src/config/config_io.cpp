#include "config/config_io.hpp"

#include "base/try.hpp"
#include "fs/bom.hpp"
#include "config/config_json.hpp"
#include "base/os_error.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillop::config::config_io {

namespace {

namespace fs = std::filesystem;

std::string errno_text() {
  return base::os_error_text(errno);
}

std::filesystem::path sibling(fs::path const& path, std::string_view suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

// Reads the whole file; the error number on failure.
std::expected<std::string, int> read_whole_file(fs::path const& path) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t const got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int const error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

int fsync_retrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

bool is_appearance(boost::json::value const* value) {
  if (value == nullptr || !value->is_string()) return false;
  std::string_view const mode = value->get_string();
  return mode == "dark" || mode == "light" || mode == "system";
}

// The locked section: steps from reading to the folder flush. Its error texts reach the
// caller unchanged.
std::expected<boost::json::value, std::string> update_under_lock(fs::path const& path, Backup backup,
                                                                 ConfigChange const& change) {
  QUILLOP_TRY(boost::json::value value, read_config_json(path));
  normalize_theme_fields(value);
  // The written form stands for the before-value: equal values always give equal texts
  // (keys are sorted, integers exact, doubles in their one shortest form), and it costs
  // less than a deep copy and a deep comparison of a large file. The one pair of equal
  // values with different texts, 0.0 and -0.0, at worst costs a needless write.
  std::string const before = write_config_text(value);
  QUILLOP_TRY_VOID(change(value));
  normalize_theme_fields(value);
  std::string const bytes = write_config_text(value);
  if (bytes == before) return value;

  fs::path const temporary = sibling(path, ".tmp.vesk");
  QUILLOP_TRY_VOID(write_all_synced(temporary, bytes));
  if (backup == Backup::yes) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      std::error_code ignored;
      fs::copy_file(path, sibling(path, ".bak"), fs::copy_options::overwrite_existing, ignored);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected("[config-io] Cannot rename tmp config: " + errno_text());
  QUILLOP_TRY_VOID(fsync_parent_dir(path));
  return value;
}

}  // namespace

std::expected<boost::json::value, std::string> read_config_json(std::filesystem::path const& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return boost::json::value(boost::json::object());
  auto content = read_whole_file(path);
  if (!content) return std::unexpected("[config-io] Cannot read config.json: " + base::os_error_text(content.error()));
  if (!text::is_valid_utf8(*content))
    return std::unexpected(std::string("[config-io] Cannot read config.json: the file is not valid UTF-8"));
  auto parsed = parse_config_text(quillop::fs::strip_bom(*content));
  if (!parsed) return std::unexpected("[config-io] Cannot parse config.json: " + parsed.error());
  return std::move(*parsed);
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

std::expected<void, std::string> write_all_synced(std::filesystem::path const& path, std::string_view bytes) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("[config-io] Cannot open tmp config: " + errno_text());
  char const* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t const written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      auto text = "[config-io] Cannot write tmp config: " + errno_text();
      ::close(fd);
      return std::unexpected(std::move(text));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (fsync_retrying(fd) != 0) {
    auto text = "[config-io] Cannot fsync tmp config: " + errno_text();
    ::close(fd);
    return std::unexpected(std::move(text));
  }
  ::close(fd);
  return {};
}

std::expected<void, std::string> fsync_parent_dir(std::filesystem::path const& path) {
  auto const parent = path.parent_path();
  if (parent.empty()) return {};
  int const fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("[config-io] Cannot open config dir for fsync: " + errno_text());
  if (fsync_retrying(fd) != 0) {
    auto text = "[config-io] Cannot fsync config dir: " + errno_text();
    ::close(fd);
    return std::unexpected(std::move(text));
  }
  ::close(fd);
  return {};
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
