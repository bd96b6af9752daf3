#include "task_center/trigger_validation.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>

#include "text/white_space.hpp"

namespace quillop::task_center {

namespace {

constexpr std::uint64_t min_timeout_ms = 1000;
constexpr std::uint64_t max_timeout_ms = 300000;

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Repeated and trailing separators add no component; "." and ".." count as components.
std::size_t component_count(std::string_view path) {
  std::size_t count = 0;
  for (auto const& part : std::filesystem::path(path))
    if (!part.empty()) ++count;
  return count;
}

std::expected<void, std::string> validate_cwd(std::string const& cwd) {
  if (holds_nul(cwd))
    return std::unexpected(std::string("trigger command cwd may not contain NUL"));
  if (text::trim(cwd).size() != cwd.size())
    return std::unexpected(std::string("trigger command cwd may not have surrounding whitespace"));
  if (!cwd.starts_with('/'))
    return std::unexpected(std::string("trigger command cwd must be an absolute directory"));
  std::error_code error;
  if (!std::filesystem::is_directory(cwd, error))
    return std::unexpected("trigger command cwd does not exist or is not a directory: " + cwd);
  return {};
}

std::expected<void, std::string> validate_command(CommandDetector const& detector) {
  std::string_view const executable = text::trim(detector.command.executable);
  if (executable.empty())
    return std::unexpected(std::string("trigger command executable is empty"));
  auto const& args = detector.command.args;
  if (holds_nul(executable) ||
      std::any_of(args.begin(), args.end(), [](auto const& arg) { return holds_nul(arg); }))
    return std::unexpected(std::string("trigger command executable/args may not contain NUL"));
  if (detector.timeout_ms &&
      (*detector.timeout_ms < min_timeout_ms || *detector.timeout_ms > max_timeout_ms))
    return std::unexpected("trigger timeoutMs must be between " + std::to_string(min_timeout_ms) +
                           " and " + std::to_string(max_timeout_ms));
  if (detector.command.cwd) {
    if (auto checked = validate_cwd(*detector.command.cwd); !checked) return checked;
  }
  bool const absolute = executable.starts_with('/');
  if (!absolute && component_count(executable) > 1)
    return std::unexpected(
        std::string("trigger command executable must be a bare name or absolute path"));
  if (absolute) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(executable, error))
      return std::unexpected("trigger command executable does not exist or is not a file: " +
                             std::string(executable));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> validate_task_trigger(TaskTrigger const& trigger) {
  auto const* command = std::get_if<CommandDetector>(&trigger.detector);
  if (!command) return {};
  return validate_command(*command);
}

}  // namespace quillop::task_center
