/*
 * Registers three commands that hand a tool attachment's bytes to the interface, save one to a
 * path, or save a text the interface sends. Each command is a coroutine that checks its arguments
 * first and answers the first failure as an error text. An attachment passes from its reference to
 * a sidecar URL and then to a fetched body; an export checks its destination on the blocking pool
 * and later writes there in a second job. The attachment commands share ownership of the sidecar
 * services, which keeps the HTTP client alive while they wait.
 */
#include "attachments/commands.hpp"

#include "attachments/attachment_export.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/services.hpp"
#include "workspace_files/timings.hpp"

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <utility>

namespace quillop::attachments {
namespace {

namespace ax = attachment_export;

// Answered when `sidecar_services` yields null. The text export needs no sidecar and never gives
// it.
constexpr std::string_view kSidecarsUnavailable = "the sidecar services are not available";

// The bytes of the tool attachment `ref_path` names, fetched from its session's sidecar.
// `services` is held by the caller for the whole exchange.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_tool_attachment(
    std::shared_ptr<sidecar::SidecarServices> services, std::string ref_path) {
  // The registry's lock is released before this returns, so nothing is locked while the fetch
  // below is suspended.
  auto url = ax::resolve_attachment_request(*services->registry(), ref_path);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto fetch = ax::fetch_attachment_bytes(services->http(), std::move(*url),
                                          workspace_files::timings_from_environment().attachment_fetch_timeout);
  // Awaited here rather than handed back: the client is passed by reference, and this frame's
  // share of the services must last until the body has arrived.
  co_return co_await std::move(fetch);
}

// Null both when the application manages no such context and when the context holds no services,
// so callers have one case to test.
std::shared_ptr<sidecar::SidecarServices> sidecar_services(framework::CommandCall const& call) {
  auto context = call.app.try_state<sidecar::commands::Context>();
  if (!context) return nullptr;
  return context->services;
}

// The destination check and the write, on the blocking pool: both block on the file system
// and the write syncs to disk.
boost::asio::awaitable<framework::CommandResult> write_export(runtime::Runtime& runtime, std::filesystem::path destination,
                                                              std::string content) {
  auto work = runtime.spawn_blocking(
      [destination = std::move(destination),
       content = std::move(content)]() -> std::expected<boost::json::value, std::string> {
        if (auto written = ax::write_export_file(destination, content); !written)
          return std::unexpected(std::move(written.error()));
        // Reached only after the rename succeeded. `content` was merely lent to the writer, so its
        // size is still the number of bytes written. The path is the canonical one and can differ
        // from what was sent: with "/tmp/link" pointing to "/data", "/tmp/link/a.txt" is reported
        // as "/data/a.txt".
        return ax::export_result_json(destination, content.size());
      });
  auto written = co_await std::move(work);
  co_return framework::to_command_result(std::move(written));
}

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> check_destination(runtime::Runtime& runtime,
                                                                                             std::string path) {
  auto work = runtime.spawn_blocking([path = std::move(path)] { return ax::validate_export_destination(path); });
  co_return co_await std::move(work);
}

boost::asio::awaitable<framework::CommandBytesResult> cmd_read_tool_attachment_bytes(framework::CommandCall call) {
  auto args = call.args();
  auto ref_path = args.required<std::string>("refPath");
  if (!ref_path) co_return std::unexpected(boost::json::value(ref_path.error()));
  auto services = sidecar_services(call);
  if (!services) co_return std::unexpected(boost::json::value(kSidecarsUnavailable));
  auto fetch = fetch_tool_attachment(services, std::move(*ref_path));
  auto bytes = co_await std::move(fetch);
  if (!bytes) co_return std::unexpected(boost::json::value(bytes.error()));
  // Copies the body byte for byte, so two copies exist for a moment, each at most
  // `kMaxExportBytes` long.
  co_return framework::RawBytes(bytes->begin(), bytes->end());
}

boost::asio::awaitable<framework::CommandResult> cmd_export_tool_attachment(framework::CommandCall call) {
  auto args = call.args();
  auto ref_path = args.required<std::string>("refPath");
  if (!ref_path) co_return framework::command_error(ref_path.error());
  auto destination_path = args.required<std::string>("destinationPath");
  if (!destination_path) co_return framework::command_error(destination_path.error());
  auto services = sidecar_services(call);
  if (!services) co_return framework::command_error(kSidecarsUnavailable);

  // Resolved ahead of the destination check, so a bad reference or a stopped sidecar is reported
  // first and costs no file system work.
  auto url = ax::resolve_attachment_request(*services->registry(), *ref_path);
  if (!url) co_return framework::command_error(url.error());
  // The destination is checked before anything is fetched.
  auto checking = check_destination(call.app.runtime(), std::move(*destination_path));
  auto destination = co_await std::move(checking);
  if (!destination) co_return framework::command_error(destination.error());
  auto fetch = ax::fetch_attachment_bytes(services->http(), std::move(*url),
                                          workspace_files::timings_from_environment().attachment_fetch_timeout);
  auto bytes = co_await std::move(fetch);
  if (!bytes) co_return framework::command_error(bytes.error());
  auto writing = write_export(call.app.runtime(), std::move(*destination), std::move(*bytes));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<framework::CommandResult> cmd_export_text_file(framework::CommandCall call) {
  auto args = call.args();
  auto content = args.required<std::string>("content");
  if (!content) co_return framework::command_error(content.error());
  auto destination_path = args.required<std::string>("destinationPath");
  if (!destination_path) co_return framework::command_error(destination_path.error());
  // Counts bytes, not characters: 26,214,400 bytes pass, while 13,107,201 two-byte characters make
  // 26,214,402 and are refused. An oversized text gets this error even if its destination is bad
  // too.
  if (content->size() > ax::kMaxExportBytes) co_return framework::command_error(ax::kContentTooLarge);

  auto checking = check_destination(call.app.runtime(), std::move(*destination_path));
  auto destination = co_await std::move(checking);
  if (!destination) co_return framework::command_error(destination.error());
  auto writing = write_export(call.app.runtime(), std::move(*destination), std::move(*content));
  co_return co_await std::move(writing);
}

}  // namespace

// The reading command needs the bytes variant because its coroutine yields `CommandBytesResult`;
// both exports yield `CommandResult`.
std::vector<framework::Command> commands() {
  return {
      framework::as_runtime_task("cmd_export_tool_attachment", &cmd_export_tool_attachment),
      framework::bytes_as_runtime_task("cmd_read_tool_attachment_bytes", &cmd_read_tool_attachment_bytes),
      framework::as_runtime_task("cmd_export_text_file", &cmd_export_text_file),
  };
}

}  // namespace quillop::attachments
