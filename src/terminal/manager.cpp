#include "terminal/manager.hpp"

#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"
#include "terminal/environment.hpp"
#include "terminal/pty.hpp"
#include "terminal/pty_writer.hpp"
#include "time/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <cerrno>

#include <array>

namespace quillop::terminal {

namespace asio = boost::asio;

// The master's own handle, for resizes: a copy of its descriptor under a lock of its own.
class MasterHandle {
 public:
  explicit MasterHandle(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<void, std::error_code> resize(std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard lock(mutex_);
    return resize_pty(fd_.get(), rows, cols);
  }

 private:
  std::mutex mutex_;
  fs::UniqueFd fd_;  // guarded by mutex_
};

namespace {

// Reads taken in a row before the read task gives its worker to the others.
constexpr std::size_t kReadsBeforeYield = 16;

void log_info(std::string text) {
  log::unified_log(log::LogLevel::info, std::move(text));
}

std::expected<fs::UniqueFd, std::error_code> copy_of(int fd) {
  int const copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return fs::UniqueFd(copy);
}

std::string not_found(std::string_view id) {
  return fmt::format("Terminal {} not found", id);
}

// Everything opened for one create before it is registered. Dropped on a failure: the
// master's descriptors close (hanging the shell's terminal up) and a started shell is left to
// its reaper.
struct PreparedTerminal {
  std::string shell;
  std::string cwd;
  std::shared_ptr<ShellProcess> child;
  fs::UniqueFd reader;
  fs::UniqueFd writer;
  fs::UniqueFd master;
};

std::expected<PreparedTerminal, std::string> open_terminal(CreateRequest const& request, TerminalHost const& host,
                                                           runtime::Runtime& runtime, runtime::Clock& clock) {
  auto pty = Pty::open(request.rows, request.cols);
  if (!pty) return std::unexpected(fmt::format("Failed to open PTY: {}", pty.error().message()));
  PreparedTerminal prepared;
  prepared.shell = default_shell();
  prepared.cwd = request.workspace_path;
  process::SpawnOptions command{.program = prepared.shell,
                                .arguments = {prepared.shell, "-l"},
                                .controlling_terminal = std::filesystem::path(pty->slave_path),
                                .instance_marker = process::InstanceMarker::left_out};
  // A workspace that is no folder starts the shell at home, as a terminal of the user's own
  // would.
  std::error_code error;
  if (std::filesystem::is_directory(request.workspace_path, error))
    command.working_directory = request.workspace_path;
  else if (auto home = identity::home_folder())
    command.working_directory = *home;
  inject_terminal_env(command, host.resource_dir ? host.resource_dir() : std::nullopt, request.sidecar_port);
  auto tree = process::spawn_process_group(command, process::Timings{}, clock);
  if (!tree)
    return std::unexpected(fmt::format("Failed to spawn shell '{}': {}", prepared.shell, tree.error().message()));
  prepared.child = std::make_shared<ShellProcess>(std::move(*tree), host.signal_filter);
  // Reaped whatever happens next, also when this create fails below.
  prepared.child->watch_and_reap(runtime);
  auto reader = copy_of(pty->master.get());
  if (!reader) return std::unexpected(fmt::format("Failed to clone PTY reader: {}", reader.error().message()));
  auto writer = copy_of(pty->master.get());
  if (!writer) return std::unexpected(fmt::format("Failed to take PTY writer: {}", writer.error().message()));
  prepared.reader = std::move(*reader);
  prepared.writer = std::move(*writer);
  prepared.master = std::move(pty->master);
  return prepared;
}

}  // namespace

TerminalManager::TerminalManager(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings,
                                 sidecar::shutdown::UpdateGate& update_gate, TerminalHost host)
    : runtime_(runtime),
      clock_(clock),
      timings_(timings),
      update_gate_(update_gate),
      host_(std::make_shared<TerminalHost const>(std::move(host))) {}

TerminalManager::~TerminalManager() = default;

asio::awaitable<std::expected<std::string, std::string>> TerminalManager::create(CreateRequest request) {
  auto permit = update_gate_.begin_spawn_permit();
  if (!permit) co_return std::unexpected(permit.error());
  std::string const id = request.terminal_id ? *request.terminal_id : time::Uuid::random_v4().to_string();
  {
    auto guard = co_await registry_lock_.lock();
    if (sessions_.contains(id)) co_return std::unexpected(fmt::format("Terminal {} already exists", id));
  }
  // Opening the pair and starting the shell wait for the new program's exec.
  auto opening = runtime_.spawn_blocking(
      [request, host = host_, runtime = &runtime_, clock = &clock_] {
        return open_terminal(request, *host, *runtime, *clock);
      });
  auto prepared = co_await std::move(opening);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto child = prepared->child;
  auto self = shared_from_this();
  {
    auto guard = co_await registry_lock_.lock();
    if (!sessions_.contains(id)) {
      // The reader starts only once the session is in place, so the events under this id are
      // always those of the registered shell; what it wrote meanwhile waits in the terminal.
      std::uint64_t const serial = next_serial_++;
      TerminalSession session{
          .serial = serial,
          .writer = std::make_shared<PtyWriter>(runtime_.make_strand(), std::move(prepared->writer)),
          .master = std::make_shared<MasterHandle>(std::move(prepared->master)),
          .child = child,
          .reader_task = runtime_.spawn(read_loop(self, host_, prepared->reader.release(), id, serial))};
      sessions_.emplace(id, std::move(session));
      guard.unlock();
      log_info(fmt::format("[terminal] Created terminal {} (shell={}, cwd={})", id, prepared->shell, prepared->cwd));
      co_return id;
    }
  }
  // Another create of the same id was registered while this one prepared: this shell is the
  // one that goes.
  prepared->writer.reset();
  prepared->reader.reset();
  prepared->master.reset();
  co_await child->kill(clock_, timings_);
  co_return std::unexpected(fmt::format("Terminal {} already exists", id));
}

asio::awaitable<std::expected<void, std::string>> TerminalManager::write(std::string id,
                                                                         std::vector<std::uint8_t> bytes) {
  std::shared_ptr<PtyWriter> writer;
  {
    auto guard = co_await registry_lock_.lock();
    auto found = sessions_.find(id);
    if (found == sessions_.end()) co_return std::unexpected(not_found(id));
    writer = found->second.writer;
  }
  if (bytes.empty()) co_return std::expected<void, std::string>{};
  auto written = co_await writer->write(std::move(bytes));
  if (!written) co_return std::unexpected(fmt::format("Failed to write to PTY: {}", written.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> TerminalManager::resize(std::string id, std::uint16_t rows,
                                                                          std::uint16_t cols) {
  auto guard = co_await registry_lock_.lock();
  auto found = sessions_.find(id);
  if (found == sessions_.end()) co_return std::unexpected(not_found(id));
  auto resized = found->second.master->resize(rows, cols);
  if (!resized) co_return std::unexpected(fmt::format("Failed to resize PTY: {}", resized.error().message()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> TerminalManager::close(std::string id) {
  auto guard = co_await registry_lock_.lock();
  auto found = sessions_.find(id);
  if (found == sessions_.end()) co_return;
  auto session = std::move(found->second);
  sessions_.erase(found);
  (void)co_await cleanup_session(std::move(session), id, std::nullopt, clock_, timings_);
}

asio::awaitable<TerminalCleanupReport> TerminalManager::close_all() {
  std::map<std::string, TerminalSession> drained;
  {
    auto guard = co_await registry_lock_.lock();
    drained.swap(sessions_);
  }
  TerminalCleanupReport report;
  report.closed = drained.size();
  for (auto& [id, session] : drained) {
    auto residual = co_await cleanup_session(std::move(session), id, timings_.shutdown_wait_limit, clock_, timings_);
    if (residual) report.residual.push_back(std::move(*residual));
  }
  co_return report;
}

asio::awaitable<std::vector<std::string>> TerminalManager::ids() {
  auto guard = co_await registry_lock_.lock();
  std::vector<std::string> out;
  for (auto const& [id, session] : sessions_) out.push_back(id);
  co_return out;
}

asio::awaitable<void> TerminalManager::read_loop(std::weak_ptr<TerminalManager> manager,
                                                 std::shared_ptr<TerminalHost const> host, int master,
                                                 std::string id, std::uint64_t serial) {
  std::string const data_event = "terminal:data:" + id;
  std::string const exit_event = "terminal:exit:" + id;
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, master);
  // Known to the descriptor too: its reads then answer "would block" instead of waiting.
  boost::system::error_code ignored;
  descriptor.non_blocking(true, ignored);
  std::array<std::uint8_t, 4096> buffer;
  std::size_t reads_in_a_row = 0;
  while (true) {
    if (host->room) co_await host->room();
    // Straight from the non-blocking master while it has output, so a busy shell costs no
    // hand-over per read; the reactor is awaited only when it has none. Every few reads the
    // task lets the others of its worker run.
    boost::system::error_code error;
    std::size_t const count = descriptor.read_some(asio::buffer(buffer), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      reads_in_a_row = 0;
      auto [waited] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
      error = waited;
      if (!error) continue;
    }
    if (count > 0) {
      boost::json::array bytes;
      bytes.reserve(count);
      for (std::size_t at = 0; at < count; ++at) bytes.emplace_back(static_cast<std::uint64_t>(buffer[at]));
      if (host->emit) host->emit(data_event, boost::json::value(std::move(bytes)));
      if (++reads_in_a_row % kReadsBeforeYield == 0) co_await asio::post(asio::use_awaitable);
    }
    if (!error) continue;
    // EIO is how the master reads the end once no process holds the slave any more.
    if (error == asio::error::eof || error.value() == EIO) {
      if (host->emit) host->emit(exit_event, nullptr);
      log_info(fmt::format("[terminal] Shell exited for terminal {}", id));
    } else {
      log::unified_log(log::LogLevel::error, fmt::format("[terminal] Read error for {}: {}", id, error.message()));
      if (host->emit) host->emit(exit_event, nullptr);
    }
    break;
  }
  descriptor.close();
  if (auto alive = manager.lock()) alive->runtime_.spawn(self_clean(alive, id, serial));
}

asio::awaitable<void> TerminalManager::self_clean(std::shared_ptr<TerminalManager> manager, std::string id,
                                                  std::uint64_t serial) {
  auto guard = co_await manager->registry_lock_.lock();
  auto& sessions = manager->sessions_;
  auto found = sessions.find(id);
  // Nothing, or a newer shell under the same id: its own reader will clean it.
  if (found == sessions.end() || found->second.serial != serial) co_return;
  auto session = std::move(found->second);
  sessions.erase(found);
  session.writer->close();
  co_await session.child->kill(manager->clock_, manager->timings_);
  log_info(fmt::format("[terminal] Self-cleaned dead session {}", id));
}

asio::awaitable<std::optional<std::string>> cleanup_session(TerminalSession session, std::string id,
                                                            std::optional<std::chrono::milliseconds> wait_limit,
                                                            runtime::Clock& clock, Timings timings) {
  auto const pid = session.child->pid();
  session.writer->close();
  co_await session.child->kill(clock, timings);
  std::optional<std::string> residual;
  if (wait_limit) {
    auto const start = clock.now();
    while (true) {
      auto ended = session.child->exited();
      if (!ended) {
        residual = fmt::format("terminal={} pid={} wait_error={}", id, pid, ended.error());
        break;
      }
      if (*ended) break;
      if (clock.now() - start >= *wait_limit) {
        residual = fmt::format("terminal={} pid={}", id, pid);
        break;
      }
      co_await clock.sleep_for(timings.exit_poll);
    }
  }
  // The read task is left to end at the shell's end of file, which still sends the exit event.
  log_info(fmt::format("[terminal] Closed terminal {}", id));
  co_return residual;
}

asio::awaitable<TerminalCleanupReport> close_all_terminals(std::shared_ptr<TerminalManager> manager) {
  auto report = co_await manager->close_all();
  if (report.closed > 0)
    log_info(fmt::format("[terminal] Closed {} terminal(s) on shutdown (residual={})", report.closed,
                         report.residual.size()));
  co_return report;
}

}  // namespace quillop::terminal
