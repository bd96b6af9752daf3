#include "app/log_commands.hpp"

#include "log/logger.hpp"
#include "base/os_error.hpp"
#include "text/utf8_prefix.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace quillop::log {

namespace {

constexpr std::array<std::string_view, 11> kRendererBootStages = {
    "react-commit",
    "native-init-script",
    "react-root-created",
    "renderer-uncaught-error",
    "renderer-entry-evaluated",
    "renderer-unhandled-rejection",
    "theme-native-bootstrap-failed",
    "theme-native-bootstrap-skipped",
    "theme-native-bootstrap-complete",
    "theme-renderer-bootstrap-failed",
    "theme-renderer-bootstrap-complete",
};

constexpr std::size_t kMaxDetailChars = 2000;
constexpr std::size_t kMaxWindowLabelBytes = 64;

bool is_valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxWindowLabelBytes) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace

std::expected<void, std::string> cmd_record_renderer_boot_event(std::string_view stage, std::string_view window_label,
                                                                std::optional<std::string_view> detail) {
  if (std::find(kRendererBootStages.begin(), kRendererBootStages.end(), stage) == kRendererBootStages.end())
    return std::unexpected("Unknown renderer boot stage: " + std::string(stage));
  if (!is_valid_window_label(window_label)) return std::unexpected(std::string("Invalid renderer window label"));

  std::string cleaned;
  if (detail) {
    cleaned = text::utf8_prefix(*detail, kMaxDetailChars);
    std::replace_if(cleaned.begin(), cleaned.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  }
  bool const failed = stage.find("failed") != std::string_view::npos ||
                      stage.find("error") != std::string_view::npos ||
                      stage.find("rejection") != std::string_view::npos;
  std::string message = "[boot] stage=" + std::string(stage) + " window=" + std::string(window_label);
  if (!cleaned.empty()) message += " detail=" + cleaned;
  unified_log(failed ? LogLevel::error : LogLevel::info, std::move(message));
  return {};
}

std::expected<void, std::string> fsync_path_blocking(std::string const& path, FsyncTarget target) {
  bool const directory = target == FsyncTarget::directory;
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(std::string(directory ? "[config-io] Cannot open dir for fsync: "
                                                 : "[config-io] Cannot open file for fsync: ") +
                           base::os_error_text(errno));
  }
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  int const error = errno;
  ::close(fd);
  if (result != 0) {
    return std::unexpected(std::string(directory ? "[config-io] Cannot fsync dir: " : "[config-io] Cannot fsync file: ") +
                           base::os_error_text(error));
  }
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> cmd_fsync_path(runtime::Runtime& runtime, std::string path,
                                                                        FsyncTarget target) {
  auto job = [path = std::move(path), target] { return fsync_path_blocking(path, target); };
  auto work = runtime.spawn_blocking(std::move(job));
  std::string failure;
  try {
    co_return co_await std::move(work);
  } catch (std::exception const& error) {
    failure = error.what();
  }
  co_return std::unexpected("[config-io] fsync task failed: " + failure);
}

}  // namespace quillop::log
