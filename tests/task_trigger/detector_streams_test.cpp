// The stream threads' building blocks over plain pipes, and the texts a detector's end is told
// with.
#include "task_trigger/detector_streams.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

namespace quillop::task_trigger {
namespace {

using process::ExitStatus;
using namespace std::chrono_literals;

// Each end closes when its owner goes, and a test moves an end into the function or thread that is
// to close it. An end left in the struct stays open until the test returns, which several tests
// below depend on.
struct Pipe {
  quillop::fs::UniqueFd read_end;
  quillop::fs::UniqueFd write_end;
};

// The close-on-exec flag keeps the ends out of programs the process may start, where a leftover
// write end would hold back the end of file. The check is an expectation because an assertion
// cannot be used in a function that returns a value.
Pipe make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {quillop::fs::UniqueFd(ends[0]), quillop::fs::UniqueFd(ends[1])};
}

// Writes `bytes` from a thread of its own (a pipe holds less than the larger cases), then
// closes the write end.
std::thread write_and_close(quillop::fs::UniqueFd end, std::string bytes) {
  // The closure owns the write end, so the pipe closes when the thread is done with it, after a
  // full write as well as after an early return.
  return std::thread([end = std::move(end), bytes = std::move(bytes)]() mutable {
    std::string_view rest = bytes;
    // A write may take only part of the bytes, so the loop drops what was taken and goes on with
    // the rest.
    while (!rest.empty()) {
      ssize_t const written = ::write(end.get(), rest.data(), rest.size());
      if (written <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  });
}

// Output of exactly the limit is not an overflow; it takes one further byte to set the flag, and
// that byte is not kept. The overflowing cases exceed the limit by just one byte, so the writer
// has nothing left to write when the reader closes the pipe.
TEST(ReadBounded, keeps_output_up_to_the_cap_and_flags_one_byte_more) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    std::size_t kept;
    bool overflow;
  };
  Case const cases[] = {
      {0, 16, 0, false},
      {16, 16, 16, false},
      {17, 16, 16, true},
      {262144, 262144, 262144, false},
      {262145, 262144, 262144, true},
  };
  for (auto const& c : cases) {
    auto pipe = make_pipe();
    std::string bytes(c.size, 'x');
    // A running alphabet instead of one repeated letter, so that lost or misplaced pieces show in
    // the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    auto writer = write_and_close(std::move(pipe.write_end), bytes);
    std::atomic<bool> overflow{false};
    auto const kept = read_bounded(std::move(pipe.read_end), c.limit, &overflow);
    // The join has to follow the read: the larger cases do not fit in the pipe, and the writer
    // would wait forever for a reader.
    writer.join();
    EXPECT_EQ(kept, bytes.substr(0, c.kept)) << c.size;
    EXPECT_EQ(overflow.load(), c.overflow) << c.size;
  }
}

// The write end stays open throughout, so the read cannot finish through an end of file. It
// returns because the fifth byte passes the limit of 4.
TEST(ReadBounded, closes_its_pipe_at_the_overflow_so_a_writer_meets_a_closed_pipe) {
  auto pipe = make_pipe();
  int const write_fd = pipe.write_end.get();
  std::atomic<bool> overflow{false};
  auto reading = std::async(std::launch::async, [&, end = std::move(pipe.read_end)]() mutable {
    return read_bounded(std::move(end), 4, &overflow);
  });
  ASSERT_EQ(::write(write_fd, "12345", 5), 5);
  // Waiting for the result also makes sure that the read end is closed before the next write is
  // tried.
  EXPECT_EQ(reading.get(), "1234");
  EXPECT_TRUE(overflow.load());
  // With the default disposition the write to the closed pipe would end the test process instead
  // of returning EPIPE. The previous handler is put back afterwards.
  auto const previous = std::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_EQ(::write(write_fd, "6", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  std::signal(SIGPIPE, previous);
}

TEST(ReadTail, keeps_the_last_bytes_in_order_across_reads) {
  struct Case {
    std::size_t size;
    std::size_t limit;
  };
  // Sizes around the limit and across many 8192-byte reads that wrap the buffer unevenly.
  Case const cases[] = {{0, 10},         {9, 10},        {10, 10},     {11, 10},
                        {100000, 65536}, {65536, 65536}, {8193, 8192}, {30000, 10000}};
  for (auto const& c : cases) {
    auto pipe = make_pipe();
    std::string bytes(c.size, '\0');
    // Steps of 7 through the alphabet make neighbouring letters differ. A slip by a full 8192-byte
    // read would show too, since 8192 leaves a remainder of 2 when divided by 26.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    auto writer = write_and_close(std::move(pipe.write_end), bytes);
    auto const tail = read_tail(std::move(pipe.read_end), c.limit);
    writer.join();
    // Shorter output is kept whole. With 11 bytes and a limit of 10 the expected tail starts at
    // index 1, and with 100000 and 65536 it starts at 34464.
    std::size_t const kept = std::min(c.size, c.limit);
    EXPECT_EQ(tail, bytes.substr(c.size - kept)) << c.size << "/" << c.limit;
  }
}

// Both write ends stay open in this test, standing for a process that outlives the detector, so no
// end of file will come. One stop ends both reads, and what was already in the pipes is still
// returned.
TEST(PipeStop, ends_reads_whose_pipe_another_process_still_holds_after_taking_what_it_holds) {
  auto stop = PipeStop::create();
  ASSERT_TRUE(stop);
  auto out = make_pipe();
  auto err = make_pipe();
  ASSERT_EQ(::write(out.write_end.get(), "kept", 4), 4);
  ASSERT_EQ(::write(err.write_end.get(), "tail", 4), 4);
  int const stop_fd = stop->fd();
  auto bounded = std::async(std::launch::async, [&, end = std::move(out.read_end)]() mutable {
    return read_bounded(std::move(end), 100, nullptr, stop_fd);
  });
  auto tail = std::async(std::launch::async, [&, end = std::move(err.read_end)]() mutable {
    return read_tail(std::move(end), 100, stop_fd);
  });
  // A timeout is the wanted result here: it shows that the read is waiting and did not simply
  // return after the first bytes.
  EXPECT_EQ(bounded.wait_for(100ms), std::future_status::timeout) << "the write ends are open";
  stop->raise();
  EXPECT_EQ(bounded.get(), "kept");
  EXPECT_EQ(tail.get(), "tail");
}

TEST(WriteInput, writes_everything_and_closes_the_pipe) {
  auto pipe = make_pipe();
  std::string const input(200000, 'i');
  // The reader must run at the same time, because 200000 bytes exceed the usual pipe capacity. Its
  // limit of 1048576 is well above the input, so nothing is cut.
  auto reading = std::async(std::launch::async, [end = std::move(pipe.read_end)]() mutable {
    return read_bounded(std::move(end), 1 << 20, nullptr);
  });
  EXPECT_TRUE(write_input(std::move(pipe.write_end), input));
  EXPECT_EQ(reading.get(), input) << "the reader saw the end, so the pipe was closed";
}

TEST(WriteInput, a_gone_reader_fails_with_a_broken_pipe_and_leaves_the_process_alive) {
  // The default SIGPIPE disposition would end this process if the signal got through.
  std::signal(SIGPIPE, SIG_DFL);
  auto pipe = make_pipe();
  // The only read end is closed before the write starts, so the failure does not depend on timing.
  pipe.read_end.reset();
  auto written = write_input(std::move(pipe.write_end), "request");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

// The read end stays open but unread. The pipe therefore fills up instead of breaking, and the
// error is a cancelled operation, not a broken pipe.
TEST(WriteInput, gives_up_when_stopped_while_nobody_reads) {
  auto stop = PipeStop::create();
  ASSERT_TRUE(stop);
  auto pipe = make_pipe();
  int const stop_fd = stop->fd();
  auto writing = std::async(std::launch::async, [&, end = std::move(pipe.write_end)]() mutable {
    return write_input(std::move(end), std::string(1 << 20, 'i'), stop_fd);
  });
  EXPECT_EQ(writing.wait_for(100ms), std::future_status::timeout) << "the pipe is full";
  stop->raise();
  auto written = writing.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::operation_canceled);
}

// A normal exit has no signal, even with code 0. The core dump mark goes into the text but not
// into the signal, which stays a bare number. Real-time signals have no name to show, and their
// numbers are computed because SIGRTMIN may differ between systems.
TEST(ExitTexts, name_the_exit_code_or_the_signal) {
  struct Case {
    ExitStatus status;
    std::string text;
    std::optional<std::string> signal;
  };
  Case const cases[] = {
      {{ExitStatus::Kind::exited, 3}, "exit status: 3", std::nullopt},
      {{ExitStatus::Kind::exited, 0}, "exit status: 0", std::nullopt},
      {{ExitStatus::Kind::signaled, SIGKILL}, "signal: 9 (SIGKILL)", "9"},
      {{ExitStatus::Kind::signaled, SIGSEGV, true}, "signal: 11 (SIGSEGV) (core dumped)", "11"},
      {{ExitStatus::Kind::signaled, SIGRTMIN + 3},
       "signal: " + std::to_string(SIGRTMIN + 3),
       std::to_string(SIGRTMIN + 3)},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(exit_status_text(c.status), c.text);
    EXPECT_EQ(exit_signal(c.status), c.signal) << c.text;
  }
}

// The index counts bytes from zero and points at the start of the bad sequence. Its length covers
// the bytes that were still valid together: E2 82 followed by a bracket gives 2, while ED A0 gives
// 1, since A0 may not follow ED. The same E2 82 at the end of the text is incomplete instead,
// because more bytes could have finished it.
TEST(Utf8FaultText, tells_an_invalid_sequence_from_one_cut_short) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  Case const cases[] = {
      {"plain \xE2\x82\xAC", std::nullopt},
      {"", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\x80xyz", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"a\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (auto const& c : cases) EXPECT_EQ(utf8_fault_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace quillop::task_trigger
