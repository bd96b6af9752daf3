/*
 * Signs the managed codex tool in and out and tracks a sign-in that runs in the background.
 * login_start spawns the tool and starts three tasks: two readers feed its output to
 * append_output, which looks for the sign-in address, and a watcher waits for the exit or the time
 * limit and settles the result. Callers poll login_status for the outcome. Service and tasks share
 * one mutex-guarded object through shared_ptr, so it lives until the last of them lets go.
 * login_blocking and logout run the tool through run_codex_capture and leave that login state
 * alone.
 */
#include "managed_codex/service.hpp"

#include "base/try.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "managed_codex/auth_check.hpp"
#include "managed_codex/lookup.hpp"
#include "managed_codex/status.hpp"
#include "process/child_wait.hpp"
#include "process/spawn.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <vector>

namespace quillop::managed_codex {

namespace {

// Lower-case because it is searched for in a lowered copy of the output.
constexpr std::string_view kUrlMarker = "navigate to this url to authenticate:";
// Cutting to 3,000 and not to 4,000 leaves room for another 1,000 characters before the next cut,
// so a chatty tool does not cause one with each chunk.
constexpr std::size_t kOutputLimit = 4000;
constexpr std::size_t kOutputKept = 3000;
constexpr std::size_t kReadChunk = 1024;

bool ends_url(char32_t c) {
  return text::is_white_space(c) || c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || c == ']' ||
         c == '}';
}

// The last `count` characters of `text`.
std::string last_chars(std::string const& text, std::size_t count) {
  // A total of 5 and a count of 3 skip two characters; a count at or above the total skips none.
  // Counting characters instead of bytes keeps the result from starting inside one.
  std::size_t const total = text::count_chars(text);
  std::size_t at = 0;
  for (std::size_t skipped = 0; skipped + count < total; ++skipped)
    at += text::decode_first_char(std::string_view(text).substr(at)).length;
  return text.substr(at);
}

bool is_running(std::string_view status) { return status == "starting" || status == "waiting"; }
// "starting" and "waiting" do not end the wait by themselves, but append_output sets "waiting"
// only once an address is known.
bool ends_start_wait(ManagedCodexLoginState const& state) {
  return state.loginUrl || state.status == "error" || state.status == "succeeded" || state.status == "cancelled";
}

}  // namespace

// An https address anywhere in the text is preferred to an http one that stands before it. The
// address runs up to the first character ends_url accepts, then loses the punctuation that the
// sentence around it added.
std::optional<std::string> extract_first_http_url(std::string_view text) {
  auto start = text.find("https://");
  if (start == std::string_view::npos) start = text.find("http://");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start;
  while (end < text.size()) {
    auto const next = text::decode_first_char(text.substr(end));
    if (next.valid && ends_url(next.code_point)) break;
    end += next.length;
  }
  auto url = text.substr(start, end - start);
  auto const trimmed = [](char c) { return c == ',' || c == '.' || c == ':' || c == ';'; };
  while (!url.empty() && trimmed(url.front())) url.remove_prefix(1);
  while (!url.empty() && trimmed(url.back())) url.remove_suffix(1);
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
  return std::string(url);
}

json::Record<ManagedCodexLoginState> const& json_record(std::type_identity<ManagedCodexLoginState>) {
  using S = ManagedCodexLoginState;
  static auto const record = json::Record<S>("ManagedCodexLoginState")
                                 .objects_only()
                                 .required("status", &S::status)
                                 .optional("loginUrl", &S::loginUrl, json::Skip::never)
                                 .optional("startedAt", &S::startedAt, json::Skip::never)
                                 .optional("error", &S::error, json::Skip::never);
  return record;
}

// One background attempt's bookkeeping between its readers and its watcher.
struct Attempt {
  std::uint64_t id = 0;
  std::atomic<int> readers_left{2};
  runtime::Notify readers_done;
};

// Held by the service and by each of its tasks. Runtime and clock are borrowed, so both must
// outlive the tasks as well as the service.
struct ManagedCodexService::Shared {
  runtime::Runtime* runtime;
  runtime::Clock* clock;
  Timings timings;
  process::Timings process_timings;

  mutable std::mutex mutex;
  // Guarded by mutex.
  ManagedCodexLoginState state;
  // The tail of the tool's output, not redacted; finish_login_attempt redacts its copy before
  // storing or showing it.
  std::string output;
  // Number of the latest attempt, 0 before the first. Raising it makes the readers of earlier
  // attempts drop what they read.
  std::uint64_t attempts = 0;
  // The running attempt's group while its watcher holds the unreaped leader (so the id
  // cannot have been reused).
  std::optional<pid_t> running_group;
  std::vector<runtime::JoinHandle<void>> tasks;
  // Ends a start's wait early once the attempt has something to show.
  std::shared_ptr<std::stop_source> start_wake;
  // Never set back, so a stopped service refuses further starts.
  bool stopped = false;

  RunContext context() const {
    return RunContext{.clock = clock, .timings = timings, .process_timings = process_timings};
  }

  // Requires: mutex held.
  void wake_start_locked() {
    // request_stop runs the token's registered callbacks on this thread while the mutex is held,
    // so such a callback must not take the mutex.
    if (start_wake && ends_start_wait(state)) start_wake->request_stop();
  }

  void set_login_state(std::string status, std::optional<std::string> error) {
    std::lock_guard lock(mutex);
    state.status = std::move(status);
    state.error = std::move(error);
    wake_start_locked();
  }

  ManagedCodexLoginState snapshot() const {
    std::lock_guard lock(mutex);
    return state;
  }

  void append_output(std::string_view chunk) {
    if (chunk.empty()) return;
    std::lock_guard lock(mutex);
    // The whole kept text is searched, not just the chunk, because the marker may arrive split
    // over two reads. The cut follows the append: 4,001 characters shrink to 3,000, while 4,000
    // stay.
    output.append(chunk);
    if (text::count_chars(output) > kOutputLimit) output = last_chars(output, kOutputKept);
    if (!state.loginUrl) {
      // ASCII lower-casing keeps the byte positions, so the marker's place holds in `output`.
      auto const lower = text::to_ascii_lower(output);
      if (auto const marker = lower.find(kUrlMarker); marker != std::string::npos)
        state.loginUrl = extract_first_http_url(std::string_view(output).substr(marker + kUrlMarker.size()));
      if (!state.loginUrl) {
        // Without the marker only https counts. extract_first_http_url prefers https, so an http
        // result here means the text has no https address, and a plain http one, such as a local
        // server's, is ignored.
        auto first = extract_first_http_url(output);
        if (first && first->starts_with("https://")) state.loginUrl = std::move(first);
      }
      if (!state.loginUrl) return;
    }
    // Only "starting" moves on, so late output cannot turn an ended attempt back to "waiting".
    if (state.status == "starting") state.status = "waiting";
    wake_start_locked();
  }

  // Reads the install state afresh, as the two states are stored together. A failed write is only
  // logged, so the callers still go on to change the in-memory login state.
  void persist_login_auth_state(std::string status, std::optional<std::string> error) const {
    ManagedCodexAuthState auth{.status = std::move(status), .verifiedAt = now_iso(*clock), .error = std::move(error)};
    if (auto stored = persist_status(runtime_install_state(*clock), auth, *clock); !stored)
      log::unified_log(log::LogLevel::warn, "[managed-codex] failed to persist login auth state: " + stored.error());
  }

  // Blocking: judges an ended attempt.
  void finish_login_attempt(bool success, std::string const& seen) {
    // The tool writes the credentials file as it likes; they are the user's alone.
    harden_auth_file();
    // A zero exit is not enough: the status is read again, and the attempt succeeds only if the
    // sign-in is found "valid".
    if (success) {
      auto status = current_status_blocking(context());
      if (!status) return set_login_state("error", status.error());
      if (status->auth.status == "valid") {
        set_login_state("succeeded", std::nullopt);
        log::unified_log(log::LogLevel::info,
                         "[managed-codex] login done runtime=codex runtimeSource=managed-provider authStatus=" +
                             status->auth.status);
        return;
      }
      return set_login_state("error", status->auth.error.value_or(
                                          "Codex login finished but ChatGPT subscription auth was not verified"));
    }
    auto const lower = text::to_lower(seen);
    if (lower.find("login cancelled") != std::string::npos || lower.find("login canceled") != std::string::npos) {
      // A cancellation is stored as "logged-out" without an error, while the login state says
      // "cancelled" with its text. As in the failure below, the write comes before the state
      // change, so a poller that sees the end does not read config.json too early.
      persist_login_auth_state("logged-out", std::nullopt);
      return set_login_state("cancelled", std::string(kLoginCancelledText));
    }
    // The raw output may hold credentials, so only the redacted text is stored and shown.
    auto message = redact_managed_codex_output(seen);
    if (message.empty()) message = "Codex login failed";
    persist_login_auth_state("error", message);
    set_login_state("error", message);
  }
};

namespace {

using ServiceShared = ManagedCodexService::Shared;

// Takes the pipe by its owner, so a task that never runs still closes it.
boost::asio::awaitable<void> read_login_stream(std::shared_ptr<ServiceShared> shared, std::shared_ptr<Attempt> attempt,
                                               fs::UniqueFd pipe) {
  auto executor = co_await boost::asio::this_coro::executor;
  // release() passes the descriptor to the stream, which closes it when the coroutine ends or its
  // frame is destroyed.
  boost::asio::posix::stream_descriptor stream(executor, pipe.release());
  char buffer[kReadChunk];
  while (true) {
    // as_tuple hands the error back instead of throwing it, so the end of the pipe leaves the loop
    // and still reaches the count below.
    auto [error, count] = co_await stream.async_read_some(boost::asio::buffer(buffer),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (count > 0) {
      // Each chunk is decoded alone, as the tool's output arrives.
      bool current = false;
      {
        // The scope frees the mutex before append_output takes it again, as std::mutex is not
        // recursive. A reader of an older attempt goes on emptying its pipe, but its text is
        // dropped.
        std::lock_guard lock(shared->mutex);
        current = shared->attempts == attempt->id;
      }
      if (current) shared->append_output(text::decode_utf8_lossy(std::string_view(buffer, count)));
    }
    if (error) break;
  }
  if (--attempt->readers_left == 0) attempt->readers_done.notify_one();
}

// Stores the result through a reference, so out must outlive the wait. The void result gives both
// sides of the race in watch_login the same type.
boost::asio::awaitable<void> wait_for_exit_into(process::ChildTree& tree,
                                                std::expected<process::ExitStatus, std::error_code>& out) {
  out = co_await process::async_wait_for_exit(tree);
}

boost::asio::awaitable<void> sleep_until(runtime::Clock& clock, std::chrono::milliseconds deadline) {
  co_await clock.sleep_until(deadline);
}

// Checks the count first, so it returns at once when both readers have already ended; the loop
// checks again after each wake-up.
boost::asio::awaitable<void> readers_finished(std::shared_ptr<Attempt> attempt) {
  while (attempt->readers_left.load() > 0) co_await attempt->readers_done.notified();
}

// However the watcher ends (the attempt over, or aborted by the service's stop), nothing of
// the sign-in's group outlives it and its leader is reaped: a kill, not a graceful ending that
// would leave a thread waiting on the service's clock.
struct GroupEnd {
  process::ChildTree& tree;
  ~GroupEnd() {
    // Noted before the kill, so that the wait below happens only for a leader that was still
    // running. A failed check counts as not running and skips the wait.
    bool const running = [&] {
      auto const checked = tree.try_wait();
      return checked && !checked->has_value();
    }();
    (void)tree.terminate(process::Force::yes);
    // A killed leader ends at once; waiting for it is what lets the tree reap it.
    if (running) (void)tree.wait();
  }
};

boost::asio::awaitable<void> watch_login(std::shared_ptr<ServiceShared> shared, std::shared_ptr<Attempt> attempt,
                                         std::shared_ptr<process::ChildTree> tree) {
  // Declared first so that it is destroyed last, after the locals that refer to the tree,
  // whichever way the coroutine is left.
  GroupEnd const group_end{*tree};
  auto& clock = *shared->clock;
  // Strictly more than the limit ends the attempt.
  auto const deadline = clock.now() + shared->timings.login_timeout + std::chrono::milliseconds(1);
  std::expected<process::ExitStatus, std::error_code> exit = std::unexpected(std::error_code());
  auto exit_wait = wait_for_exit_into(*tree, exit);
  auto limit = sleep_until(clock, deadline);
  auto const winner = co_await runtime::detail::first_of(std::move(exit_wait), std::move(limit));
  if (winner == 1) {
    (void)tree->terminate(process::Force::yes);
    (void)tree->wait();
    {
      // The inner scope matters: the mutex must be free before the co_await below. A lock held
      // over a suspension would block the readers and might be released on another thread.
      std::lock_guard lock(shared->mutex);
      shared->running_group.reset();
    }
    // Writing the file blocks, so it goes to a blocking worker. A timed-out sign-in is stored as
    // "logged-out", but the login state shows "error" with the time-out text.
    auto store = shared->runtime->spawn_blocking([shared] { shared->persist_login_auth_state("logged-out", std::nullopt); });
    co_await std::move(store);
    shared->set_login_state("error", std::string(kLoginTimedOutText));
    co_return;
  }
  // Here the wait itself failed; a tool that ended with a bad exit code goes on to
  // finish_login_attempt.
  if (!exit) {
    auto const system_text = exit.error().message();
    {
      std::lock_guard lock(shared->mutex);
      shared->running_group.reset();
    }
    auto store = shared->runtime->spawn_blocking(
        [shared, system_text] { shared->persist_login_auth_state("error", system_text); });
    co_await std::move(store);
    shared->set_login_state("error", "[managed-codex] Failed to poll codex login: " + system_text);
    co_return;
  }
  // What the tool wrote just before it ended may still be in the pipes: give the readers a
  // moment to reach their end, without waiting on a process that keeps a pipe open.
  auto readers = readers_finished(attempt);
  auto pause = clock.sleep_for(shared->timings.login_watch_poll);
  (void)co_await runtime::detail::first_of(std::move(readers), std::move(pause));
  std::string seen;
  {
    std::lock_guard lock(shared->mutex);
    shared->running_group.reset();
    seen = shared->output;
  }
  bool const success = exit->success();
  auto finish = shared->runtime->spawn_blocking([shared, success, seen] { shared->finish_login_attempt(success, seen); });
  co_await std::move(finish);
}

}  // namespace

ManagedCodexService::ManagedCodexService(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings,
                                         process::Timings process_timings)
    : shared_(std::make_shared<Shared>()) {
  shared_->runtime = &runtime;
  shared_->clock = &clock;
  shared_->timings = timings;
  shared_->process_timings = process_timings;
}

// stop() may have run before; a second call finds no group and no tasks left.
ManagedCodexService::~ManagedCodexService() { stop(); }

RunContext ManagedCodexService::run_context() const { return shared_->context(); }

std::expected<ManagedCodexStatus, std::string> ManagedCodexService::status() {
  return current_status_blocking(shared_->context());
}

// Blocks the calling thread until an address or an end is known, or until login_start_wait has
// passed. The answer may therefore still say "starting", and login_status gives the later states.
std::expected<ManagedCodexLoginState, std::string> ManagedCodexService::login_start() {
  auto& shared = *shared_;
  auto& clock = *shared.clock;
  if (!runtime_install_state(clock).usable) {
    shared.persist_login_auth_state("error", std::string(kNotUsableText));
    return std::unexpected(std::string(kNotUsableText));
  }
  std::uint64_t attempt_id = 0;
  auto wake = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(shared.mutex);
    if (shared.stopped) return std::unexpected(std::string("the application is quitting"));
    // A second start joins the running attempt instead of spawning another tool. The check and the
    // change to "starting" share one lock, so two callers at once cannot both pass.
    if (is_running(shared.state.status)) return shared.state;
    // A whole new state drops the earlier attempt's address and error.
    shared.state = ManagedCodexLoginState{.status = "starting", .startedAt = now_iso(clock)};
    shared.output.clear();
    attempt_id = ++shared.attempts;
    shared.start_wake = wake;
  }
  log::unified_log(log::LogLevel::info, "[managed-codex] login start runtime=codex runtimeSource=managed-provider");
  shared.persist_login_auth_state("logging-in", std::nullopt);

  // A failure from here on must move the state out of "starting". Otherwise is_running would stay
  // true and later calls would keep returning this dead attempt.
  auto fail = [&](std::string text) -> std::expected<ManagedCodexLoginState, std::string> {
    shared.persist_login_auth_state("error", text);
    shared.set_login_state("error", text);
    return std::unexpected(std::move(text));
  };
  auto command = managed_codex_command(login_arguments());
  if (!command) return fail(command.error());
  auto spawned = process::spawn_process_group(process::SpawnOptions{.program = command->program.string(),
                                                                     .arguments = command->argv,
                                                                     .environment = command->environment,
                                                                     .stdin_mode = process::Stdio::null,
                                                                     .stdout_mode = process::Stdio::pipe,
                                                                     .stderr_mode = process::Stdio::pipe},
                                              shared.process_timings, clock);
  if (!spawned) return fail("[managed-codex] Failed to spawn codex login: " + spawned.error().message());
  auto tree = std::make_shared<process::ChildTree>(std::move(*spawned));
  auto attempt = std::make_shared<Attempt>();
  attempt->id = attempt_id;
  {
    // The group and the tasks are registered under one lock, so stop() sees all of them or none.
    std::lock_guard lock(shared.mutex);
    shared.running_group = tree->pid();
    // A reader of an earlier attempt may still wait on a pipe some leftover holds: its handle is
    // kept, so that `stop` still ends it.
    std::erase_if(shared.tasks, [](runtime::JoinHandle<void> const& task) { return task.is_finished(); });
    shared.tasks.push_back(shared.runtime->spawn(read_login_stream(shared_, attempt, tree->take_stdout())));
    shared.tasks.push_back(shared.runtime->spawn(read_login_stream(shared_, attempt, tree->take_stderr())));
    shared.tasks.push_back(shared.runtime->spawn(watch_login(shared_, attempt, tree)));
  }

  auto const deadline = clock.now() + shared.timings.login_start_wait;
  {
    std::lock_guard lock(shared.mutex);
    if (ends_start_wait(shared.state)) wake->request_stop();
  }
  (void)clock.block_until_or_stopped(deadline, wake->get_token());
  std::lock_guard lock(shared.mutex);
  // Another attempt may have stored its own source meanwhile; only this call's is removed.
  if (shared.start_wake == wake) shared.start_wake.reset();
  return shared.state;
}

ManagedCodexLoginState ManagedCodexService::login_status() const { return shared_->snapshot(); }

std::expected<ManagedCodexStatus, std::string> ManagedCodexService::login_blocking() {
  auto& shared = *shared_;
  auto& clock = *shared.clock;
  log::unified_log(log::LogLevel::info, "[managed-codex] login start runtime=codex runtimeSource=managed-provider");
  auto const install = runtime_install_state(clock);
  auto store_error = [&](std::string message) -> std::expected<ManagedCodexStatus, std::string> {
    ManagedCodexAuthState auth{.status = "error", .verifiedAt = now_iso(clock), .error = message};
    QUILLOP_TRY_VOID(persist_status(install, auth, clock));
    return std::unexpected(std::move(message));
  };
  if (!install.usable) return store_error(std::string(kNotUsableText));
  // A failed spawn or a time-out returns right here, without storing an auth state.
  QUILLOP_TRY(auto run, run_codex_capture(login_arguments(), shared.timings.login_timeout, shared.context()));
  harden_auth_file();
  if (run.success) {
    QUILLOP_TRY(auto status, current_status_blocking(shared.context()));
    log::unified_log(log::LogLevel::info,
                     "[managed-codex] login done runtime=codex runtimeSource=managed-provider authStatus=" +
                         status.auth.status);
    return status;
  }
  auto message = combine_sanitized_output(run.stdout_text, run.stderr_text);
  if (message.empty()) message = "Codex login failed";
  return store_error(std::move(message));
}

std::expected<ManagedCodexStatus, std::string> ManagedCodexService::logout() {
  auto& shared = *shared_;
  auto& clock = *shared.clock;
  log::unified_log(log::LogLevel::info, "[managed-codex] logout start runtime=codex runtimeSource=managed-provider");
  // The tool's own sign-out may fail without stopping this one: the failure is logged, and the
  // removal of auth.json below goes ahead all the same.
  if (runtime_install_state(clock).usable) {
    auto run = run_codex_capture(logout_arguments(), shared.timings.logout_timeout, shared.context());
    if (!run) {
      log::unified_log(log::LogLevel::warn, "[managed-codex] codex logout failed: " + run.error());
    } else if (!run->success) {
      log::unified_log(log::LogLevel::warn, "[managed-codex] codex logout exited non-zero stdout=" +
                                                redact_managed_codex_output(run->stdout_text) +
                                                " stderr=" + redact_managed_codex_output(run->stderr_text));
    }
  }
  if (auto home = codex_home()) {
    // A failed removal returns before anything is stored, so this call does not set config.json to
    // "logged-out" while the credentials remain.
    if (auto removed = remove_path_entry(*home / "auth.json"); !removed)
      return std::unexpected("[managed-codex] Cannot remove managed auth file: " + removed.error());
  }
  auto install = runtime_install_state(clock);
  ManagedCodexAuthState auth{.status = "logged-out", .verifiedAt = now_iso(clock)};
  QUILLOP_TRY_VOID(persist_status(install, auth, clock));
  log::unified_log(log::LogLevel::info, "[managed-codex] logout done runtime=codex runtimeSource=managed-provider");
  return status_view(std::move(install), std::move(auth));
}

void ManagedCodexService::stop() {
  std::vector<runtime::JoinHandle<void>> tasks;
  {
    // Refusing new starts, killing the group and taking over the tasks form one locked step. The
    // negative id in the kill addresses the whole process group, so children of the tool that
    // stayed in it are signalled too.
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    // The watcher holds the unreaped leader, so the group id is still this attempt's.
    if (shared_->running_group) ::kill(-*shared_->running_group, SIGKILL);
    shared_->running_group.reset();
    tasks = std::move(shared_->tasks);
    shared_->tasks.clear();
    // Wakes a login_start that is still blocked, so that it need not sit out its full wait.
    if (shared_->start_wake) shared_->start_wake->request_stop();
  }
  // Aborted outside the lock, because the tasks take the same mutex.
  for (auto& task : tasks) task.abort();
}

void ManagedCodexService::append_login_output(std::string_view chunk) { shared_->append_output(chunk); }

}  // namespace quillop::managed_codex
