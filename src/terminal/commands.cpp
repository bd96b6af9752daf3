#include "terminal/commands.hpp"

#include "base/try.hpp"
#include "terminal/manager.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace quillop::terminal {
namespace {

using framework::as_runtime_task;

using Answer = std::expected<boost::json::value, std::string>;
using Body = boost::asio::awaitable<Answer> (*)(TerminalManager& manager, framework::CommandArgs const& args);

// Decodes every argument before it acts, so a call with a bad one changes nothing.
boost::asio::awaitable<Answer> create(TerminalManager& manager, framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto workspace, args.required<std::string>("workspacePath"));
  QUILLOP_CO_TRY(auto rows, args.required<std::uint16_t>("rows"));
  QUILLOP_CO_TRY(auto cols, args.required<std::uint16_t>("cols"));
  QUILLOP_CO_TRY(auto port, args.optional<std::uint16_t>("sidecarPort"));
  QUILLOP_CO_TRY(auto id, args.optional<std::string>("terminalId"));
  // Named apart from the co_await: g++ 12 destroys such a temporary twice.
  CreateRequest request{.workspace_path = std::move(workspace),
                        .rows = rows,
                        .cols = cols,
                        .sidecar_port = port,
                        .terminal_id = std::move(id)};
  auto work = manager.create(std::move(request));
  QUILLOP_CO_TRY(auto created, co_await std::move(work));
  co_return boost::json::value(created);
}

boost::asio::awaitable<Answer> write(TerminalManager& manager, framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto id, args.required<std::string>("terminalId"));
  QUILLOP_CO_TRY(auto data, args.required<std::vector<std::uint8_t>>("data"));
  QUILLOP_CO_TRY_VOID(co_await manager.write(std::move(id), std::move(data)));
  co_return nullptr;
}

boost::asio::awaitable<Answer> resize(TerminalManager& manager, framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto id, args.required<std::string>("terminalId"));
  QUILLOP_CO_TRY(auto rows, args.required<std::uint16_t>("rows"));
  QUILLOP_CO_TRY(auto cols, args.required<std::uint16_t>("cols"));
  QUILLOP_CO_TRY_VOID(co_await manager.resize(std::move(id), rows, cols));
  co_return nullptr;
}

boost::asio::awaitable<Answer> close(TerminalManager& manager, framework::CommandArgs const& args) {
  QUILLOP_CO_TRY(auto id, args.required<std::string>("terminalId"));
  co_await manager.close(std::move(id));
  co_return nullptr;
}

template <Body body>
boost::asio::awaitable<framework::CommandResult> run(framework::CommandCall call) {
  auto manager = call.app.try_state<TerminalManager>();
  if (!manager) co_return framework::command_error("terminals are not available");
  auto const args = call.args();
  auto work = body(*manager, args);
  auto answer = co_await std::move(work);
  co_return framework::to_command_result(std::move(answer));
}

constexpr std::array kCommands = {
    as_runtime_task("cmd_terminal_create", &run<&create>),
    as_runtime_task("cmd_terminal_write", &run<&write>),
    as_runtime_task("cmd_terminal_resize", &run<&resize>),
    as_runtime_task("cmd_terminal_close", &run<&close>),
};

}  // namespace

std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::terminal
