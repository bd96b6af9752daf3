/*
 * Prepares the log folder, probes the log file, builds the general logger and then routes the
 * unified log's entries into it. Folder and file problems are gathered into one text, which costs
 * the file target but leaves standard output working. raw_stderr carries the messages that must
 * get out before a logger exists. When no logger can be created, the set-up ends early and the
 * unified log gets no hook from here.
 */
#include "app/boot_logging.hpp"

#include "framework/logging.hpp"
#include "fs/private_folder.hpp"
#include "log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillop::app::boot_logging {

void raw_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    // One write may take only part of the bytes: if it accepts 60 of 100, the next round sends the
    // other 40. An error or a zero count drops the rest.
    auto n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void install(framework::AppHandle const& app) {
  std::string failure;
  auto const& folder = app.log_folder();
  auto file = folder / (app.package_info().product_name + ".log");
  if (folder.empty()) {
    failure = "the framework gives no log folder";
  } else if (auto made = fs::make_private_folder(folder); !made) {
    // The log tells what the program does; only its user may read it.
    failure = made.error().kind == fs::PrivateFolderFault::Kind::foreign
                  ? fmt::format("{} is owned by uid {} (or writable by others)", folder.string(),
                                made.error().owner)
                  : made.error().error.message();
  } else {
    // Opened and closed at once, only to learn whether the file can be written. Without O_TRUNC,
    // entries from earlier runs stay.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) failure = fmt::format("{}: {}", file.string(), std::strerror(errno));
    else ::close(fd);
  }
  framework::LoggerConfig config{.level = framework::LogLevel::info, .stdout_target = true, .file_target = std::nullopt};
  if (failure.empty()) config.file_target = file;
  if (!failure.empty()) raw_stderr(fmt::format("[boot] log dir unavailable, file logging disabled: {}\n", failure));
  std::string plugin_failure;
  auto logger = framework::GeneralLogger::create(config, &plugin_failure);
  if (!logger) {
    raw_stderr(fmt::format("[boot] log plugin init failed, continuing without it: {}\n", plugin_failure));
    return;
  }
  framework::install_general_logger(std::move(logger));
  // The unified log hands every entry to the general logger from here on.
  log::set_general_logger([](log::LogLevel level, std::string_view message) {
    // Looked up anew for each entry, which is dropped when no logger is installed.
    auto* general = framework::general_logger();
    if (!general) return;
    switch (level) {
      case log::LogLevel::info: return general->log(framework::LogLevel::info, message);
      case log::LogLevel::warn: return general->log(framework::LogLevel::warn, message);
      case log::LogLevel::error: return general->log(framework::LogLevel::error, message);
      case log::LogLevel::debug: return general->log(framework::LogLevel::debug, message);
    }
  });
}

}  // namespace quillop::app::boot_logging
