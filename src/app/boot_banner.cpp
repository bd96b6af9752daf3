/*
 * Collects a few facts from config.json and tasks.jsonl and formats them as a single log line. The
 * two files are read independently, so a missing or malformed one leaves its placeholders or zeros
 * in the line and does not affect what the other supplies. Reading problems are not reported; they
 * show only as those fallback values.
 */
#include "identity/data_folder.hpp"
#include "app/boot_banner.hpp"

#include "app/app_lock.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "log/logger.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::app::boot_banner {
namespace {

// A leading byte order mark is not valid JSON, so leaving it in would make the parser reject the
// config or the first task line.
std::optional<std::string> read_without_bom(std::filesystem::path const& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  return std::string(fs::strip_bom(*text));
}

// A missing key and a value of another type both count as 0.
std::size_t array_size(boost::json::object const& object, std::string_view key) {
  auto const* value = object.if_contains(key);
  return value && value->is_array() ? value->as_array().size() : 0;
}

// Counts the lines whose task is running in scheduled or recurring mode. With one running
// "scheduled" task, one running "recurring" task and one "recurring" task of another status, the
// result is 2.
std::size_t count_scheduled_tasks(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    // Blank or damaged lines fail to parse and are skipped, so one bad line does not hide the
    // tasks after it.
    if (!ec && value.is_object()) {
      auto const& task = value.as_object();
      auto const* status = task.if_contains("status");
      auto const* mode = task.if_contains("executionMode");
      if (status && status->is_string() && status->as_string() == "running" && mode && mode->is_string() &&
          (mode->as_string() == "scheduled" || mode->as_string() == "recurring"))
        ++count;
    }
    // The last line may lack a newline; it has been counted by now, and end + 1 would not be a
    // valid offset.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

}  // namespace

std::string compose_boot_banner(std::string_view version, std::optional<std::filesystem::path> const& data_folder) {
  std::string provider = "?";
  std::size_t mcp = 0, agents = 0, scheduled = 0;
  bool proxy = false;
  std::string dir = "?";
  if (data_folder) {
    dir = data_folder->string();
    if (auto text = read_without_bom(*data_folder / "config.json")) {
      boost::system::error_code ec;
      auto config = boost::json::parse(*text, ec);
      if (!ec) {
        // From here "none" means the config parsed but names no default provider as a string,
        // whereas "?" means it could not be read or parsed.
        provider = "none";
        if (config.is_object()) {
          auto const& object = config.as_object();
          if (auto const* id = object.if_contains("defaultProviderId"); id && id->is_string()) provider = id->as_string();
          mcp = array_size(object, "mcpEnabledServers");
          agents = array_size(object, "agents");
          if (auto const* settings = object.if_contains("proxySettings"); settings && settings->is_object())
            if (auto const* enabled = settings->as_object().if_contains("enabled"); enabled && enabled->is_bool())
              proxy = enabled->as_bool();
        }
      }
    }
    if (auto tasks = read_without_bom(*data_folder / "tasks.jsonl")) scheduled = count_scheduled_tasks(*tasks);
  }
  return fmt::format("[boot] v={} build=release os=linux-x86_64 provider={} mcp={} agents={} scheduled_tasks={} proxy={} dir={}",
                     version, provider, mcp, agents, scheduled, proxy ? "true" : "false", dir);
}

void log_boot_banner(std::string_view version) {
  log::unified_log(log::LogLevel::info, compose_boot_banner(version, identity::quillop_data_dir()));
}

}  // namespace quillop::app::boot_banner
