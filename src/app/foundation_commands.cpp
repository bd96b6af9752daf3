#include "app/foundation_commands.hpp"

#include "config/device_identity.hpp"
#include "app/log_commands.hpp"

#include <boost/json/value.hpp>

namespace quillop::app {
namespace {

CommandResult from(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(boost::json::value(done.error()));
  return boost::json::value(nullptr);
}

}  // namespace

CommandResult cmd_record_renderer_boot_event(framework::AppHandle const&, framework::CommandArgs const& args) {
  auto stage = args.required<std::string>("stage");
  if (!stage) return std::unexpected(boost::json::value(stage.error()));
  auto window_label = args.required<std::string>("windowLabel");
  if (!window_label) return std::unexpected(boost::json::value(window_label.error()));
  auto detail = args.optional<std::string>("detail");
  if (!detail) return std::unexpected(boost::json::value(detail.error()));
  std::optional<std::string_view> detail_view;
  if (*detail) detail_view = **detail;
  return from(log::cmd_record_renderer_boot_event(*stage, *window_label, detail_view));
}

boost::asio::awaitable<CommandResult> cmd_fsync_path(CommandCall call) {
  auto args = call.args();
  auto path = args.required<std::string>("path");
  if (!path) co_return std::unexpected(boost::json::value(path.error()));
  auto directory = args.required<bool>("directory");
  if (!directory) co_return std::unexpected(boost::json::value(directory.error()));
  auto target = *directory ? log::FsyncTarget::directory : log::FsyncTarget::file;
  auto work = log::cmd_fsync_path(call.app.runtime(), std::move(*path), target);
  auto done = co_await std::move(work);
  co_return from(std::move(done));
}

CommandResult cmd_get_device_id(framework::AppHandle const&, framework::CommandArgs const&) {
  auto id = config::device_identity::cmd_get_device_id();
  if (!id) return std::unexpected(boost::json::value(id.error()));
  return boost::json::value(*id);
}

CommandResult cmd_get_device_identity(framework::AppHandle const&, framework::CommandArgs const&) {
  auto identity = config::device_identity::cmd_get_device_identity();
  if (!identity) return std::unexpected(boost::json::value(identity.error()));
  return std::move(*identity);
}

}  // namespace quillop::app
