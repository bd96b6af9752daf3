// The output relays: the line rules apart from any pipe, and relay tasks over real pipes.
#include "sidecar/output_relays.hpp"

#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quillop::sidecar {
namespace {

using log::LogLevel;
using test_support::LogCapture;
using namespace std::chrono_literals;

RelayedLine info(std::string message) { return {LogLevel::info, std::move(message)}; }
RelayedLine error(std::string message) { return {LogLevel::error, std::move(message)}; }

std::string describe(std::vector<RelayedLine> const& lines) {
  std::string text;
  for (auto const& line : lines)
    text += std::string(log::level_name(line.level)) + " " + line.message + "\n";
  return text;
}

TEST(RelayLines, each_line_becomes_what_its_stream_rules_say) {
  struct Case {
    char const* name;
    RelayKind kind;
    std::vector<std::string> chunks;  // fed in order, then the end of the stream
    std::vector<RelayedLine> expected;
  };
  Case const cases[] = {
      {"standard output strips a carriage return and stops after the marker line",
       RelayKind::standard_output,
       {"one\r\ntwo\nthe [Logger] Unified logging initialized!\nfour\nfive\n"},
       {info("[bun-out][K] one"), info("[bun-out][K] two"),
        info("[bun-out][K] the [Logger] Unified logging initialized!")}},
      {"a marker split across reads still counts", RelayKind::standard_output,
       {"x [Logger] Unified ", "logging initialized\nlater\n"},
       {info("[bun-out][K] x [Logger] Unified logging initialized")}},
      {"an invalid line is dropped and is no marker", RelayKind::standard_output,
       {"\xff [Logger] Unified logging initialized\nafter\n"},
       {info("[bun-out][K] after")}},
      {"lines split across reads are joined", RelayKind::standard_output,
       {"par", "tial\nne", "xt\n"},
       {info("[bun-out][K] partial"), info("[bun-out][K] next")}},
      {"empty lines are lines; only a final carriage return goes", RelayKind::standard_output,
       {"\n\r\na\rb\n"},
       {info("[bun-out][K] "), info("[bun-out][K] "), info("[bun-out][K] a\rb")}},
      {"a last line without its line feed is still a line", RelayKind::standard_output,
       {"done\nlast\r"},
       {info("[bun-out][K] done"), info("[bun-out][K] last")}},
      {"standard error is error but for the start-up and retention tags",
       RelayKind::standard_error,
       {"  [startup] up\n[log-retention] pruned\nboom\n\xff\xfe bad\nlast without end"},
       {info("[bun-err][K]   [startup] up"), info("[bun-err][K] [log-retention] pruned"),
        error("[bun-err][K] boom"), error("[bun-err][K] last without end")}},
      {"a tag counts only at the start and as written", RelayKind::standard_error,
       {"\t[startup] tab\nx [startup] later\n[Startup] case\n   \n"},
       {info("[bun-err][K] \t[startup] tab"), error("[bun-err][K] x [startup] later"),
        error("[bun-err][K] [Startup] case"), error("[bun-err][K]    ")}},
      {"standard error has no marker rule", RelayKind::standard_error,
       {"[Logger] Unified logging initialized\nafter\n"},
       {error("[bun-err][K] [Logger] Unified logging initialized"), error("[bun-err][K] after")}},
      {"nothing in, nothing out", RelayKind::standard_error, {}, {}},
  };
  for (auto const& c : cases) {
    RelayLines lines(c.kind, c.kind == RelayKind::standard_output ? "[bun-out][" : "[bun-err][",
                     "K");
    std::vector<RelayedLine> out;
    for (auto const& chunk : c.chunks) {
      auto completed = lines.feed(chunk);
      out.insert(out.end(), completed.begin(), completed.end());
    }
    auto last = lines.finish();
    out.insert(out.end(), last.begin(), last.end());
    EXPECT_EQ(out, c.expected) << c.name << "\n" << describe(out);
  }
}

TEST(RelayLines, a_line_is_given_out_with_the_read_that_completes_it) {
  RelayLines lines(RelayKind::standard_output, "[bun-out][session:", "s1");
  EXPECT_TRUE(lines.feed("hal").empty());
  EXPECT_EQ(lines.feed("f\nand a"), (std::vector{info("[bun-out][session:s1] half")}));
  EXPECT_EQ(lines.finish(), (std::vector{info("[bun-out][session:s1] and a")}));
  EXPECT_TRUE(lines.finish().empty()) << "the end gives its line once";
}

// The reader of a pipe is gone: its write end reports POLLERR. Waits up to `patience`.
bool reader_closed(int write_end, std::chrono::milliseconds patience = 10s) {
  pollfd watched{.fd = write_end, .events = 0, .revents = 0};
  return ::poll(&watched, 1, static_cast<int>(patience.count())) == 1 &&
         (watched.revents & POLLERR) != 0;
}

class Relays : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
  void TearDown() override {
    if (ends_[1] >= 0) ::close(ends_[1]);
  }
  fs::UniqueFd read_end() { return fs::UniqueFd(std::exchange(ends_[0], -1)); }
  int write_end() const { return ends_[1]; }
  void write_text(std::string const& text) {
    ASSERT_EQ(::write(ends_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_write_end() {
    ::close(ends_[1]);
    ends_[1] = -1;
  }

  LogCapture log;
  runtime::Runtime runtime;
  OutputRelays relays{runtime};

 private:
  int ends_[2] = {-1, -1};
};

TEST_F(Relays, a_relay_ends_at_the_end_of_its_stream_and_logs_every_line) {
  relays.start(RelayKind::standard_error, std::string(kKeyedStderrPrefix), "K", read_end());
  EXPECT_EQ(relays.running_count(), 1u);
  // More than one read's worth, so lines straddle reads.
  std::string const long_line(1000, 'x');
  std::string text;
  std::vector<std::pair<LogLevel, std::string>> expected;
  for (int n = 0; n < 20; ++n) {
    text += std::to_string(n) + long_line + "\n";
    expected.emplace_back(LogLevel::error, "[bun-err][K] " + std::to_string(n) + long_line);
  }
  text += "[startup] last without end";
  expected.emplace_back(LogLevel::info, "[bun-err][K] [startup] last without end");
  write_text(text);
  close_write_end();

  EXPECT_EQ(relays.stop(30s), 0u) << "the relay ended by itself at the end of the stream";
  EXPECT_EQ(relays.running_count(), 0u);
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(Relays, stop_aborts_a_relay_whose_pipe_stays_open_and_closes_its_pipe) {
  relays.start(RelayKind::standard_output, std::string(kKeyedStdoutPrefix), "K", read_end());
  write_text("first\npart");
  ASSERT_TRUE(log.wait_for("[bun-out][K] first"));

  EXPECT_EQ(relays.stop(0ns), 1u);
  EXPECT_TRUE(reader_closed(write_end())) << "the aborted relay closes its end of the pipe";
  EXPECT_TRUE(test_support::eventually([&] { return relays.running_count() == 0; }));
  EXPECT_EQ(log.count("[bun-out][K]"), 1u) << "an aborted relay logs nothing more, no part line";
  EXPECT_EQ(relays.stop(0ns), 0u) << "a second stop finds nothing";
}

TEST_F(Relays, after_stop_a_pipe_is_closed_unread) {
  EXPECT_EQ(relays.stop(0ns), 0u);
  relays.start(RelayKind::standard_error, std::string(kKeyedStderrPrefix), "late", read_end());
  EXPECT_TRUE(reader_closed(write_end(), 0ms)) << "closed at once: the sidecar gets EPIPE";
  EXPECT_EQ(relays.running_count(), 0u);
  EXPECT_EQ(log.level_of("[sidecar] Failed to start output relay for late: the relays are stopped"),
            LogLevel::warn);
}

}  // namespace
}  // namespace quillop::sidecar
