/*
 * Runs one child to its end or to the deadline while collecting what it writes. After the spawn, a
 * single loop checks for the leader's exit, then for the deadline, and otherwise polls the exit
 * and the open pipes together, handing readable pipes to `drain`. The local `ChildTree` owns the
 * child, so each return after the spawn also drops the tree. Both ways of finishing with a result
 * drain the pipes once more first.
 */
#include "process/run_and_capture.hpp"

#include "process/spawn.hpp"
#include "runtime/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillop::process {
namespace {

// Appends what the pipe holds now, up to `max_bytes` in all (the rest is dropped). True while
// the pipe may bring more; false once it has reached its end or failed.
bool drain(int fd, std::string& output, std::size_t max_bytes) {
  // The loop reads until the pipe is empty, so `fd` must be non-blocking; otherwise the last read
  // would wait for the child and the deadline would go unchecked.
  char buffer[4096];
  while (true) {
    ssize_t const count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      // The inner minimum keeps the unsigned subtraction from wrapping. With a limit of 10 and 8
      // bytes held, 2 more are appended; after that the room is 0, yet reading goes on so that the
      // child does not block on a full pipe.
      std::size_t const room = max_bytes - std::min(max_bytes, output.size());
      output.append(buffer, std::min(room, static_cast<std::size_t>(count)));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 is the end of the pipe and gives false. An empty pipe that still has a writer
    // reports EAGAIN and gives true.
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

std::expected<CapturedRun, std::error_code> run_and_capture(std::vector<std::string> const& argv,
                                                            std::chrono::nanoseconds deadline,
                                                            std::size_t max_bytes,
                                                            std::chrono::nanoseconds poll,
                                                            Timings const& timings,
                                                            runtime::Clock& clock,
                                                            std::vector<std::string> const& environment_changes,
                                                            std::optional<std::filesystem::path> const& working_directory,
                                                            std::optional<std::size_t> max_error_bytes,
                                                            BaseEnvironment base_environment) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Counted before the spawn, so the child's whole life lies inside the deadline.
  auto const ends = clock.now() + clock_span(deadline);
  // An engaged but empty `environment` makes the spawn start from nothing, while no value makes it
  // copy this process's environment. `arguments` is the whole of `argv`, its first entry included.
  auto spawned = spawn_process_group(SpawnOptions{
                                         .program = argv.front(),
                                         .arguments = argv,
                                         .environment = base_environment == BaseEnvironment::empty
                                                            ? std::optional<std::vector<std::string>>(std::in_place)
                                                            : std::nullopt,
                                         .extra_environment = environment_changes,
                                         .working_directory = working_directory,
                                         .stdin_mode = Stdio::null,
                                         .stdout_mode = Stdio::pipe,
                                         .stderr_mode = max_error_bytes ? Stdio::pipe : Stdio::null,
                                     },
                                     timings, clock);
  if (!spawned) return std::unexpected(spawned.error());
  ChildTree tree = std::move(*spawned);
  fs::UniqueFd output_pipe = tree.take_stdout();
  ::fcntl(output_pipe.get(), F_SETFL, ::fcntl(output_pipe.get(), F_GETFL) | O_NONBLOCK);
  fs::UniqueFd error_pipe = max_error_bytes ? tree.take_stderr() : fs::UniqueFd();
  if (error_pipe) ::fcntl(error_pipe.get(), F_SETFL, ::fcntl(error_pipe.get(), F_GETFL) | O_NONBLOCK);
  // A limit of 0 differs from no limit given: the pipe then exists and is read, but its bytes are
  // all dropped.
  std::size_t const error_cap = max_error_bytes.value_or(0);

  CapturedRun run;
  bool output_open = true;
  bool error_open = static_cast<bool>(error_pipe);
  while (true) {
    // The outer layer carries a failed wait, the inner one is empty while the leader still runs.
    // Asking before looking at the clock means that a leader found to have exited counts as
    // finished, even if the deadline has just passed.
    auto checked = tree.try_wait();
    if (checked && checked->has_value()) {
      run.status = **checked;
      break;
    }
    auto const now = clock.now();
    if (!checked || now >= ends) {
      (void)tree.terminate(Force::yes);
      (void)tree.wait();
      // The tree reaps the leader when it is dropped, before this returns.
      if (!checked) return std::unexpected(checked.error());
      run.timed_out = true;
      // What the group wrote before the kill may not have been read yet.
      if (output_open) drain(output_pipe.get(), run.output, max_bytes);
      if (error_open) drain(error_pipe.get(), run.error_output, error_cap);
      return run;
    }
    // Positive here, since a `now` at or past `ends` has already returned.
    auto const left = std::min(ends - now, clock_span(poll));
    // The pidfd turns readable when the leader exits, which ends the wait early. poll ignores an
    // entry whose descriptor is -1, so a stream that has ended cannot wake the loop over and over
    // while the child runs on.
    pollfd entries[3] = {{.fd = tree.pidfd(), .events = POLLIN, .revents = 0},
                         {.fd = output_open ? output_pipe.get() : -1, .events = POLLIN, .revents = 0},
                         {.fd = error_open ? error_pipe.get() : -1, .events = POLLIN, .revents = 0}};
    ::poll(entries, 3, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // Any event counts, not just POLLIN: a closed write end may show up as POLLHUP alone, and only
    // `drain` can then find the end and clear the flag.
    if (output_open && entries[1].revents != 0) output_open = drain(output_pipe.get(), run.output, max_bytes);
    if (error_open && entries[2].revents != 0) error_open = drain(error_pipe.get(), run.error_output, error_cap);
  }
  // The leader has exited, so everything it wrote is already in the pipe.
  if (output_open) drain(output_pipe.get(), run.output, max_bytes);
  // This takes what is there and does not wait for the end of the pipe, so a descendant that still
  // holds the write end cannot delay the return.
  if (error_open) drain(error_pipe.get(), run.error_output, error_cap);
  return run;
}

}  // namespace quillop::process
