// Commands that answer raw bytes: the dispatcher runs their body on the blocking pool, or
// their coroutine on the runtime, and hands the bytes, the error or the failure of a throwing
// body to the resolver.
#include "framework/command.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/json.hpp>

namespace quillop::framework {
namespace {

// The counter is an int because an unsigned char would wrap from 255 to 0 and never reach 256, so
// the loop would not end. Covering all 256 byte values exposes a text conversion on the way to the
// caller.
CommandBytesResult answer_every_byte(CommandCall const&) {
  RawBytes bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<unsigned char>(value));
  return bytes;
}

// Zero bytes are still a success, which the test tells apart from an error by checking the result
// before its size.
CommandBytesResult answer_nothing(CommandCall const&) { return RawBytes{}; }

CommandBytesResult refuse(CommandCall const&) { return std::unexpected(boost::json::value("File not found")); }

// The exception leaves the body uncaught; the test expects it back as an error made of the
// command's name and the exception's text: `command throw failed: disk on fire`.
CommandBytesResult throw_inside(CommandCall const&) { throw std::runtime_error("disk on fire"); }

// Decodes its own argument and wraps the decoder's text in a JSON error, so a missing `path`
// reaches the caller without the `command ... failed` wording that a throw gets.
CommandBytesResult echo_path(CommandCall const& call) {
  auto path = call.args().required<std::string>("path");
  if (!path) return std::unexpected(boost::json::value(path.error()));
  return RawBytes(path->begin(), path->end());
}

TEST(CommandBytes, the_dispatcher_answers_the_bodys_bytes_error_or_failure) {
  // The harness is built on the runtime, so the runtime is declared first and destroyed last.
  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  std::vector<Command> const commands = {
      bytes_on_blocking_pool("every_byte", &answer_every_byte), bytes_on_blocking_pool("nothing", &answer_nothing),
      bytes_on_blocking_pool("refuse", &refuse), bytes_on_blocking_pool("throw", &throw_inside),
      bytes_on_blocking_pool("echo_path", &echo_path)};
  EXPECT_EQ(commands[0].runs, CommandRuns::blocking_pool);

  auto every = harness.call_bytes(commands, "every_byte", boost::json::object());
  ASSERT_TRUE(every) << test_support::error_text(every);
  ASSERT_EQ(every->size(), 256u);
  for (int value = 0; value < 256; ++value) EXPECT_EQ((*every)[static_cast<std::size_t>(value)], value);

  auto nothing = harness.call_bytes(commands, "nothing", boost::json::object());
  ASSERT_TRUE(nothing) << test_support::error_text(nothing);
  EXPECT_TRUE(nothing->empty());

  EXPECT_EQ(test_support::error_text(harness.call_bytes(commands, "refuse", boost::json::object())), "File not found");
  EXPECT_EQ(test_support::error_text(harness.call_bytes(commands, "throw", boost::json::object())),
            "command throw failed: disk on fire");

  auto echoed = harness.call_bytes(commands, "echo_path", boost::json::object{{"path", "a\nb"}});
  ASSERT_TRUE(echoed) << test_support::error_text(echoed);
  EXPECT_EQ(std::string(echoed->begin(), echoed->end()), "a\nb");
  EXPECT_EQ(test_support::error_text(harness.call_bytes(commands, "echo_path", boost::json::object())),
            "invalid args `path` for command `echo_path`: command echo_path missing required key path");
}

// The call is a by-value parameter, so the coroutine frame holds its own and does not depend on
// the caller's object staying alive. The body can end in three ways: an error through `co_return`,
// an exception, or the bytes of `path`.
boost::asio::awaitable<CommandBytesResult> awaited_bytes(CommandCall call) {
  auto path = call.args().required<std::string>("path");
  if (!path) co_return std::unexpected(boost::json::value(path.error()));
  if (*path == "fail") throw std::runtime_error("peer on fire");
  co_return RawBytes(path->begin(), path->end());
}

TEST(CommandBytes, a_runtime_task_answers_its_bytes_error_or_failure) {
  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  std::vector<Command> const commands = {bytes_as_runtime_task("awaited", &awaited_bytes)};
  EXPECT_EQ(commands[0].runs, CommandRuns::runtime_task);

  // The explicit length 3 keeps the zero byte; built from the bare literal, the string would stop
  // there and hold just `a`, and nothing would show that a zero passes through.
  auto echoed = harness.call_bytes(commands, "awaited", boost::json::object{{"path", std::string("a\0b", 3)}});
  ASSERT_TRUE(echoed) << test_support::error_text(echoed);
  EXPECT_EQ(std::string(echoed->begin(), echoed->end()), std::string("a\0b", 3));
  EXPECT_EQ(test_support::error_text(harness.call_bytes(commands, "awaited", boost::json::object())),
            "invalid args `path` for command `awaited`: command awaited missing required key path");
  EXPECT_EQ(test_support::error_text(harness.call_bytes(commands, "awaited", boost::json::object{{"path", "fail"}})),
            "command awaited failed: peer on fire");
}

}  // namespace
}  // namespace quillop::framework
