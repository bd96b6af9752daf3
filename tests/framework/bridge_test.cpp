#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "framework/command.hpp"
#include "framework/outflow.hpp"
#include "framework/recorded_plugins.hpp"
#include "framework/unix_socket.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

namespace quillop::framework {
namespace {

namespace json = boost::json;

std::string this_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A command that tries in place first: its attempt answers a call whose payload is "now" and
// gives every other call to its task; each answer names the thread that made it.
std::atomic<int> tried_attempts = 0;

std::optional<CommandResult> try_now(CommandCall const& call) {
  ++tried_attempts;
  auto const* payload = std::get_if<json::value>(&call.payload);
  if (payload == nullptr || *payload != "now") return std::nullopt;
  return CommandResult(json::object{{"by", "attempt"}, {"thread", this_thread_name()}});
}

boost::asio::awaitable<CommandResult> answer_as_task(CommandCall call) {
  auto const* payload = std::get_if<json::value>(&call.payload);
  co_return CommandResult(
      json::object{{"by", "task"}, {"thread", this_thread_name()}, {"payload", payload ? *payload : json::value()}});
}

// The same, its attempt answering written text.
std::optional<CommandTextResult> try_now_as_text(CommandCall const& call) {
  ++tried_attempts;
  auto const* payload = std::get_if<json::value>(&call.payload);
  if (payload == nullptr || *payload != "now") return std::nullopt;
  return CommandTextResult(quillop::json::write_json(json::value(json::object{{"by", "attempt"}, {"thread", this_thread_name()}})));
}

constexpr Command kTried = in_place_or_runtime_task("tried", &try_now, &answer_as_task);
constexpr Command kTriedText = in_place_text_or_runtime_task("tried_text", &try_now_as_text, &answer_as_task);

bool dispatch_tried_in_place(AppHandle const& app, Invocation& invocation) {
  for (auto const* command : {&kTried, &kTriedText}) {
    if (invocation.command != command->name) continue;
    dispatch(*command, app, invocation);
    return true;
  }
  return false;
}

// A running application with one window, a tray and a menu, served over its bridge.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillop-bridge-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    Builder builder;
    builder.plugin(std::make_shared<Notifications>());
    builder.invoke_handler([this](AppHandle const&, Invocation& invocation) {
      if (invocation.command == "bytes") {
        auto const* payload = std::get_if<json::value>(&invocation.payload);
        std::string const text = payload && payload->is_string() ? std::string(payload->as_string()) : std::string();
        invocation.resolver.resolve_bytes(RawBytes(text.begin(), text.end()));
        return true;
      }
      if (invocation.command == "written") {
        auto const* payload = std::get_if<json::value>(&invocation.payload);
        invocation.resolver.resolve_text(quillop::json::write_json(payload ? *payload : json::value()));
        return true;
      }
      if (invocation.command == "later") {
        // Answered when the test says so, from the test's thread.
        std::lock_guard lock(held_mutex_);
        held_.push_back(invocation.resolver);
        return true;
      }
      if (invocation.command == "caller") {
        invocation.resolver.resolve(json::value(invocation.window_label));
        return true;
      }
      if (invocation.command != "echo") return false;
      auto const* payload = std::get_if<json::value>(&invocation.payload);
      invocation.resolver.resolve(payload ? *payload : json::value());
      return true;
    });
    builder.in_place_handler(&dispatch_tried_in_place);
    builder.on_menu_event([](AppHandle const& app, std::string const& id) { app.emit("menu:" + id, nullptr); });
    builder.setup([](App& app) -> std::expected<void, std::string> {
      auto handle = app.handle();
      WindowAttributes attributes;
      attributes.label = "main";
      attributes.inner_size = {1200, 800};
      if (auto made = handle.create_window(attributes); !made) return std::unexpected(made.error());
      TrayAttributes tray;
      tray.menu.items = {MenuItem::item("exit", "Quit"), MenuItem::check("awake", "Awake", false)};
      tray.on_menu_event = [](AppHandle const& app, std::string const& id) { app.emit("tray:" + id, nullptr); };
      if (auto made = handle.create_tray(tray); !made) return std::unexpected(made.error());
      Menu menu;
      menu.submenus.push_back({"Window", {MenuItem::item("cmd-w-close", "Close Tab", "CmdOrCtrl+W")}, true});
      handle.set_menu(menu);
      handle.listen("ping", [handle](json::value const& payload) { handle.emit("pong", payload); });
      return {};
    });
    builder.manage(std::make_shared<BridgeClock>(clock_));
    auto built = builder.build({.package = {"Quillop", "1.0", "test"}, .bridge_folder = folder_, .log_folder = {}, .runtime = &runtime_});
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
    runner_ = std::thread([this] { exit_code_ = app_->run([](AppHandle const&, RunEvent&) {}); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto fd = unix_socket::connect_to(folder_ / "ipc.sock")) {
        fd_ = *fd;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the bridge did not open";
  }

  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (runner_.joinable()) {
      app_->handle().request_exit(0);
      runner_.join();
    }
    app_.reset();
    std::filesystem::remove_all(folder_);
  }

  json::object next_frame() {
    std::string line;
    EXPECT_TRUE(unix_socket::read_line(fd_, line, std::chrono::seconds(10)));
    return json::parse(line).as_object();
  }

  json::object call(std::string const& line) {
    EXPECT_TRUE(unix_socket::write_all(fd_, line + "\n"));
    for (;;) {
      auto frame = next_frame();
      if (frame.contains("id")) return frame;
    }
  }

  // The first line that answers a request, as the bridge wrote it.
  std::string answer_line(std::string const& request) {
    EXPECT_TRUE(unix_socket::write_all(fd_, request + "\n"));
    std::string line;
    while (unix_socket::read_line(fd_, line, std::chrono::seconds(10)))
      if (line.starts_with(R"({"id")")) return line;
    ADD_FAILURE() << "no answer to " << request;
    return line;
  }

  std::vector<Resolver> held() {
    std::lock_guard lock(held_mutex_);
    return held_;
  }

  std::filesystem::path folder_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  std::mutex held_mutex_;
  std::vector<Resolver> held_;  // guarded by held_mutex_
  std::unique_ptr<App> app_;
  std::thread runner_;
  int exit_code_ = -1;
  int fd_ = -1;
};

TEST_F(BridgeTest, answers_requests_by_id_and_refuses_what_is_not_a_request) {
  EXPECT_EQ(json::serialize(call(R"({"id":7,"cmd":"echo","args":{"a":1}})")), R"({"id":7,"ok":true,"result":{"a":1}})");
  EXPECT_EQ(json::serialize(call(R"({"id":"s","cmd":"echo"})")), R"({"id":"s","ok":true,"result":{}})");
  EXPECT_EQ(json::serialize(call(R"({"id":8,"cmd":"ECHO"})")), R"({"id":8,"ok":false,"error":"Command ECHO not found"})");
  auto refused = call(R"({"id":9,"cmd":5})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["id"], 9);
  EXPECT_EQ(call("not json")["id"], nullptr);
}

TEST_F(BridgeTest, a_binary_answer_goes_out_as_base64_in_place_of_the_result) {
  struct Case {
    char const* args;
    char const* frame;
  };
  Case const cases[] = {
      {R"("")", R"({"id":1,"ok":true,"bytes":""})"},
      {R"("a")", R"({"id":1,"ok":true,"bytes":"YQ=="})"},
      {R"("line\n\u0000\u00ff")", R"({"id":1,"ok":true,"bytes":"bGluZQoAw78="})"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(json::serialize(call(std::string(R"({"id":1,"cmd":"bytes","args":)") + c.args + "}")), c.frame) << c.args;
}

// Text our writer made goes out unread in the result's place, byte for byte as a value
// answer of the same JSON would (keys in the order held, UTF-8 unescaped).
TEST_F(BridgeTest, a_written_text_answer_goes_out_as_the_result_unread) {
  struct Case {
    char const* id;
    char const* args;
    char const* result;
  };
  Case const cases[] = {
      {"1", R"([])", R"([])"},
      {"2", R"({"z":1,"a":[true,null,-5,18446744073709551615]})", R"({"z":1,"a":[true,null,-5,18446744073709551615]})"},
      {R"("s")", R"(["line\n\u0001\"q\"","été 中文"])", R"(["line\n\u0001\"q\"","été 中文"])"},
  };
  for (auto const& c : cases) {
    auto const line = answer_line(std::string(R"({"id":)") + c.id + R"(,"cmd":"written","args":)" + c.args + "}");
    EXPECT_EQ(line, std::string(R"({"id":)") + c.id + R"(,"ok":true,"result":)" + c.result + "}") << c.args;
    auto const echoed = answer_line(std::string(R"({"id":)") + c.id + R"(,"cmd":"echo","args":)" + c.args + "}");
    EXPECT_EQ(line, echoed) << c.args;
  }
}

// An answer far longer than the socket takes at once is queued whole after its first part and
// arrives intact, once and in order, with the answer sent behind it.
TEST_F(BridgeTest, a_long_written_answer_arrives_whole_after_a_partial_write) {
  std::string const text(4 * 1024 * 1024, 'x');
  std::string const request = R"({"id":1,"cmd":"written","args":[")" + text + R"(",1]})" + "\n" +
                              R"({"id":2,"cmd":"echo","args":"after"})" + "\n";
  std::thread sender([&] { EXPECT_TRUE(unix_socket::write_all(fd_, request)); });
  // Read in large pieces: a byte at a time would take longer than the test's patience.
  std::vector<std::string> answers;
  std::string pending;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0) continue;
    char buffer[65536];
    auto const n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.starts_with(R"({"id")")) answers.push_back(std::move(line));
    }
  }
  sender.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], R"({"id":1,"ok":true,"result":[")" + text + R"(",1]})");
  EXPECT_EQ(answers[1], R"({"id":2,"ok":true,"result":"after"})");
}

// Each refusal names its fault, and carries the line's id whenever that id can be echoed as
// it was sent.
TEST_F(BridgeTest, a_line_is_answered_with_an_id_echoed_exactly_or_refused_naming_its_fault) {
  std::string const inexact =
      "invalid request: `id` must be a string or an integer of at most 64 bits (a fraction, an exponent or a "
      "larger integer cannot be echoed exactly)";
  auto refusal = [](std::string id, std::string reason) {
    return R"({"id":)" + id + R"(,"ok":false,"error":")" + reason + R"("})";
  };
  struct Case {
    std::string line;
    std::string answer;
  };
  Case const cases[] = {
      {R"({"id":18446744073709551615,"cmd":"echo","args":1})", R"({"id":18446744073709551615,"ok":true,"result":1})"},
      {R"({"id":-9223372036854775808,"cmd":"echo","args":1})", R"({"id":-9223372036854775808,"ok":true,"result":1})"},
      {R"({"id":"\u00e9","cmd":"echo","args":1})", R"({"id":"é","ok":true,"result":1})"},
      {R"({"cmd":"echo","args":1})", R"({"id":null,"ok":true,"result":1})"},
      {R"({"id":1e400,"cmd":"echo"})", refusal("null", inexact)},
      {R"({"id":18446744073709551616,"cmd":"echo"})", refusal("null", inexact)},
      {R"({"id":-9223372036854775809,"cmd":"echo"})", refusal("null", inexact)},
      {R"({"id":2.5,"cmd":"echo"})", refusal("null", inexact)},
      {R"({"id":true,"cmd":"echo"})", refusal("null", "invalid request: `id` must be a string or an integer")},
      {R"({"id":[3],"cmd":"echo"})", refusal("null", "invalid request: `id` must be a string or an integer")},
      {"\xEF\xBB\xBF" R"({"id":4,"cmd":"echo"})", refusal("4", "invalid request: the line begins with a byte-order mark")},
      {R"({"id":5,"cmd":"echo","args":")" "\xC3\x28" R"("})",
       refusal("5", "invalid request: the line is not UTF-8: invalid utf-8 sequence of 1 bytes from index 29")},
      {"\xFF" R"({"id":6})", refusal("null", "invalid request: the line is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0")},
      // An id that is not UTF-8 itself cannot be echoed in a line that is.
      {R"({"id":")" "\xFF" R"(","cmd":"echo"})",
       refusal("null", "invalid request: the line is not UTF-8: invalid utf-8 sequence of 1 bytes from index 7")},
      {R"({"id":"a)" "\xC3\x28" R"(","cmd":"echo"})",
       refusal("null", "invalid request: the line is not UTF-8: invalid utf-8 sequence of 1 bytes from index 8")},
      {"not json", refusal("null", "invalid request: syntax error at byte 0")},
      {R"({"id":7,"cmd":"echo"} x)", refusal("null", "invalid request: extra data at byte 22")},
      {R"([8])", refusal("null", "invalid request: a request is a JSON object")},
      {R"({"id":9,"cmd":5})", refusal("9", "invalid request: `cmd` must be a string")},
  };
  for (auto const& c : cases) EXPECT_EQ(answer_line(c.line), c.answer) << c.line;
}

// A client may send its requests and shut its write side: it still gets every answer, also
// those that come later from another thread, and then the end of the connection.
TEST_F(BridgeTest, a_client_that_shuts_its_write_side_still_gets_the_later_answers) {
  // The second line has no end: the bridge takes it at the end of the stream, so by the time
  // it reaches the command the bridge has seen the client shut its side.
  ASSERT_TRUE(unix_socket::write_all(fd_, "{\"id\":1,\"cmd\":\"later\"}\n{\"id\":2,\"cmd\":\"later\"}"));
  ASSERT_EQ(::shutdown(fd_, SHUT_WR), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto resolvers = held();
  ASSERT_EQ(resolvers.size(), 2u);
  resolvers[1].resolve("second");
  resolvers[0].resolve("first");
  std::string line;
  ASSERT_TRUE(unix_socket::read_line(fd_, line, std::chrono::seconds(10)));
  EXPECT_EQ(line, R"({"id":2,"ok":true,"result":"second"})");
  ASSERT_TRUE(unix_socket::read_line(fd_, line, std::chrono::seconds(10)));
  EXPECT_EQ(line, R"({"id":1,"ok":true,"result":"first"})");
  EXPECT_FALSE(unix_socket::read_line(fd_, line, std::chrono::seconds(10))) << "the bridge closes once all is answered";
}

// The reader cuts the stream into lines however the client's writes fall: several requests
// in one write, a request split over writes, line ends of CR LF, blank lines skipped, and a
// line longer than many reads of the socket.
TEST_F(BridgeTest, requests_are_cut_at_their_line_ends_however_the_writes_fall) {
  std::string const long_text(300 * 1024, 'x');
  std::string const long_request = R"({"id":4,"cmd":"echo","args":")" + long_text + R"("})";
  std::string const stream = "{\"id\":1,\"cmd\":\"echo\",\"args\":\"a\"}\n\r\n\n{\"id\":2,\"cmd\":\"echo\",\"args\":\"b\"}\r\n" +
                             std::string("{\"id\":3,\"cmd\":\"echo\",\"args\":\"c\"}\n") + long_request + "\n";
  std::vector<std::string> const expected = {
      R"({"id":1,"ok":true,"result":"a"})",
      R"({"id":2,"ok":true,"result":"b"})",
      R"({"id":3,"ok":true,"result":"c"})",
      R"({"id":4,"ok":true,"result":")" + long_text + R"("})",
  };
  struct Case {
    char const* name;
    std::vector<std::size_t> cuts;  // where the stream is split between writes
  };
  std::vector<std::size_t> after_line_ends;
  for (std::size_t at = stream.find('\n'); at + 1 < stream.size(); at = stream.find('\n', at + 1))
    after_line_ends.push_back(at + 1);
  std::size_t const long_begins = after_line_ends.back();
  std::vector<Case> const cases = {
      {"one write", {}},
      {"inside the first request", {5}},
      {"between CR and LF", {stream.find("\r\n\n") + 1}},
      {"after every line end", after_line_ends},
      {"inside the long request", {long_begins + 10, long_begins + 5000, long_begins + 70000, long_begins + 200000}},
  };
  for (auto const& c : cases) {
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      ASSERT_TRUE(unix_socket::write_all(fd_, std::string_view(stream).substr(from, cut - from))) << c.name;
      from = cut;
    }
    ASSERT_TRUE(unix_socket::write_all(fd_, std::string_view(stream).substr(from))) << c.name;
    for (auto const& answer : expected) {
      std::string line;
      ASSERT_TRUE(unix_socket::read_line(fd_, line, std::chrono::seconds(10))) << c.name;
      EXPECT_EQ(line, answer) << c.name;
    }
  }
}

// A line that reaches the limit with no end in it can never be read whole: the client is cut
// off, and the bridge goes on serving others.
TEST_F(BridgeTest, a_line_longer_than_the_limit_ends_its_connection) {
  std::thread writer([fd = fd_] {
    std::string const block(1024 * 1024, 'y');
    unix_socket::write_all(fd, R"({"id":1,"cmd":"echo","args":")");
    for (std::size_t sent = 0; sent <= bridge_max_line_bytes; sent += block.size())
      if (!unix_socket::write_all(fd, block)) return;
  });
  std::string line;
  EXPECT_FALSE(unix_socket::read_line(fd_, line, std::chrono::seconds(60)));
  writer.join();
  auto other = unix_socket::connect_to(folder_ / "ipc.sock");
  ASSERT_TRUE(other.has_value());
  ::close(fd_);
  fd_ = *other;
  EXPECT_EQ(json::serialize(call(R"({"id":2,"cmd":"echo","args":"still"})")), R"({"id":2,"ok":true,"result":"still"})");
}

// The limit counts the line without its end, whichever end it has, and a last line without
// one: a line of exactly the limit is answered, one byte more ends the connection unanswered.
TEST_F(BridgeTest, a_line_of_exactly_the_limit_is_answered_whatever_its_end) {
  struct Case {
    char const* name;
    std::size_t line_bytes;
    std::string end;
    bool answered;
  };
  Case const cases[] = {
      {"at the limit, LF", bridge_max_line_bytes, "\n", true},
      {"at the limit, CR LF", bridge_max_line_bytes, "\r\n", true},
      {"at the limit, the last line without an end", bridge_max_line_bytes, "", true},
      {"one over, LF", bridge_max_line_bytes + 1, "\n", false},
      {"one over, CR LF", bridge_max_line_bytes + 1, "\r\n", false},
      {"one over, the last line without an end", bridge_max_line_bytes + 1, "", false},
  };
  std::string const head = R"({"id":1,"cmd":"caller","args":")";
  std::string const tail = R"("})";
  for (auto const& c : cases) {
    std::string const request = head + std::string(c.line_bytes - head.size() - tail.size(), 'x') + tail + c.end;
    std::thread writer([&, fd = fd_] {
      unix_socket::write_all(fd, request);
      if (c.end.empty()) ::shutdown(fd, SHUT_WR);
    });
    std::string line;
    bool const answered = unix_socket::read_line(fd_, line, std::chrono::seconds(60));
    writer.join();
    EXPECT_EQ(answered, c.answered) << c.name;
    if (c.answered) {
      EXPECT_EQ(line, R"({"id":1,"ok":true,"result":"main"})") << c.name;
    }
    auto other = unix_socket::connect_to(folder_ / "ipc.sock");
    ASSERT_TRUE(other.has_value()) << c.name;
    ::close(fd_);
    fd_ = *other;
  }
}

// A child started at any moment must not inherit a client's connection: every socket this
// process holds, the bridge's accepted ones included, is closed on exec.
TEST_F(BridgeTest, accepted_connections_are_closed_on_exec) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"echo"})")["ok"], true);
  std::size_t sockets = 0;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ") is inherited by children";
  }
  EXPECT_GE(sockets, 3u) << "the listener, the client and its accepted end";
}

// Reads until the bridge ends the connection; false when it never does.
bool reads_to_the_end(int fd) {
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20'000) <= 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// A client that reads nothing is held to a bounded queue: it counts as congested (the relays
// then stop reading), the other clients keep getting their answers, and once it has taken
// nothing for the whole patience it is disconnected.
TEST_F(BridgeTest, a_client_that_reads_nothing_is_congested_and_then_dropped_while_others_are_answered) {
  auto const outflow = app_->handle().try_state<Outflow>();
  ASSERT_TRUE(outflow);
  auto stuck = unix_socket::connect_to(folder_ / "ipc.sock");
  ASSERT_TRUE(stuck.has_value());
  std::string line;
  ASSERT_TRUE(unix_socket::write_all(*stuck, "{\"id\":0,\"cmd\":\"echo\"}\n"));
  ASSERT_TRUE(unix_socket::read_line(*stuck, line, std::chrono::seconds(10)));

  // Both clients read nothing while events go out, until both are over their bound.
  std::string const payload(64 * 1024, 'e');
  std::size_t emitted = 0;
  while (outflow->congested() < 2 && emitted < 4 * bridge_max_pending_bytes / payload.size()) {
    app_->handle().emit("fill", json::value(payload));
    ++emitted;
  }
  ASSERT_EQ(outflow->congested(), 2u);
  EXPECT_LT(emitted * payload.size(), 2 * bridge_outbound_limit) << "congested soon after the bound";

  auto third = unix_socket::connect_to(folder_ / "ipc.sock");
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(unix_socket::write_all(*third, "{\"id\":3,\"cmd\":\"echo\",\"args\":3}\n"));
  ASSERT_TRUE(unix_socket::read_line(*third, line, std::chrono::seconds(10)));
  EXPECT_EQ(line, R"({"id":3,"ok":true,"result":3})");
  // The first client reads again: it gets its answer behind the events and is relieved.
  EXPECT_EQ(call(R"({"id":4,"cmd":"echo","args":4})")["result"], 4);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (outflow->congested() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(outflow->congested(), 1u);

  // Both clients' watches sleep on the clock; the first one's ends at its next wake.
  auto sleepers = [&](std::size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clock_.sleeper_count() != count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return clock_.sleeper_count() == count;
  };
  ASSERT_TRUE(sleepers(2));
  auto const patience = std::chrono::duration_cast<std::chrono::milliseconds>(bridge_stuck_patience);
  clock_.advance(patience - std::chrono::milliseconds(1));
  EXPECT_EQ(clock_.sleeper_count(), 2u);
  EXPECT_EQ(outflow->congested(), 1u) << "still connected just short of the patience";

  // A whole patience without taking anything ends it.
  clock_.advance(std::chrono::milliseconds(1));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (outflow->congested() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(outflow->congested(), 0u);
  EXPECT_TRUE(reads_to_the_end(*stuck));
  ::close(*stuck);
  ::close(*third);
}

// Events that nothing holds back (not the relays') still cannot pile up without bound: a
// client whose queue would pass the cap is dropped at once, without waiting for the patience.
TEST_F(BridgeTest, a_client_whose_queue_would_pass_the_cap_is_dropped_at_once) {
  std::string const payload(256 * 1024, 'e');
  for (std::size_t sent = 0; sent <= bridge_max_pending_bytes + bridge_outbound_limit; sent += payload.size())
    app_->handle().emit("fill", json::value(payload));
  // The clock never moves here: the cap, not the patience, ends the connection.
  EXPECT_TRUE(reads_to_the_end(fd_));
}

TEST_F(BridgeTest, shell_controls_act_on_the_records_and_events_reach_every_client) {
  auto second = unix_socket::connect_to(folder_ / "ipc.sock");
  ASSERT_TRUE(second.has_value());
  // An answer proves the bridge has registered the connection for events.
  std::string answer;
  ASSERT_TRUE(unix_socket::write_all(*second, "{\"id\":0,\"cmd\":\"echo\"}\n"));
  ASSERT_TRUE(unix_socket::read_line(*second, answer, std::chrono::seconds(10)));
  auto windows = call(R"({"id":1,"cmd":"__shell.windows"})")["result"].as_array();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].as_object().at("label"), "main");
  EXPECT_EQ(json::serialize(windows[0].as_object().at("innerSize")), R"({"width":1200,"height":800})");

  EXPECT_EQ(call(R"({"id":2,"cmd":"__shell.tray_click","args":{"id":"exit"}})")["ok"], true);
  auto event = next_frame();
  EXPECT_EQ(json::serialize(event), R"({"event":"tray:exit","payload":null})");
  std::string line;
  ASSERT_TRUE(unix_socket::read_line(*second, line, std::chrono::seconds(10)));
  EXPECT_EQ(line, R"({"event":"tray:exit","payload":null})");
  ::close(*second);

  EXPECT_EQ(call(R"({"id":3,"cmd":"__shell.tray_click","args":{"id":"nope"}})")["error"], "the tray menu has no item `nope`");
  EXPECT_EQ(call(R"({"id":4,"cmd":"__shell.menu_click","args":{"id":"cmd-w-close"}})")["ok"], true);
  EXPECT_EQ(next_frame()["event"], "menu:cmd-w-close");
  EXPECT_EQ(call(R"({"id":5,"cmd":"__shell.listen_emit","args":{"event":"ping","payload":[1]}})")["result"],
            json::parse(R"({"listeners":1})"));
  EXPECT_EQ(json::serialize(next_frame()), R"({"event":"pong","payload":[1]})");
  EXPECT_EQ(call(R"({"id":6,"cmd":"__shell.window_close"})")["error"],
            "invalid args `label` for command `__shell.window_close`: command __shell.window_close missing required key label");
  EXPECT_EQ(call(R"({"id":7,"cmd":"__shell.notifications"})")["result"], json::array());
}

TEST_F(BridgeTest, a_check_item_flips_before_its_handler_runs_and_quit_ends_the_run) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"__shell.tray_click","args":{"id":"awake"}})")["ok"], true);
  EXPECT_EQ(next_frame()["event"], "tray:awake");
  EXPECT_TRUE(app_->handle().tray_menu()->find("awake")->checked());
  EXPECT_EQ(call(R"({"id":2,"cmd":"__shell.quit"})")["ok"], true);
  runner_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "ipc.sock"));
}

TEST_F(BridgeTest, a_request_may_name_its_calling_window) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"caller"})")["result"], "main");
  EXPECT_EQ(call(R"({"id":2,"cmd":"caller","window":"ui-popup-0"})")["result"], "ui-popup-0");
  EXPECT_EQ(call(R"({"id":3,"cmd":"caller","window":5})")["error"], "invalid request: `window` must be a string");
}

// The attempt answers on the bridge's reader, where the call arrives; a call it gives back
// reaches the task with its payload, on a runtime worker; a call that arrives on the main
// loop (as the webview's do) goes to the task without an attempt.
TEST_F(BridgeTest, a_command_tried_in_place_answers_there_or_hands_the_call_to_its_task) {
  // One attempt answers a value, the other written text: the same lines either way.
  for (std::string const name : {"tried", "tried_text"}) {
    SCOPED_TRACE(name);
    tried_attempts = 0;
    auto const now = call(R"({"id":1,"cmd":")" + name + R"(","args":"now"})");
    ASSERT_TRUE(now.at("ok").as_bool()) << json::serialize(now);
    EXPECT_EQ(now.at("result"), (json::object{{"by", "attempt"}, {"thread", "quillop-bridge"}}));
    EXPECT_EQ(tried_attempts.load(), 1);
    EXPECT_EQ(answer_line(R"({"id":9,"cmd":")" + name + R"(","args":"now"})"),
              R"({"id":9,"ok":true,"result":{"by":"attempt","thread":"quillop-bridge"}})");
    EXPECT_EQ(tried_attempts.load(), 2);

    auto const later = call(R"({"id":2,"cmd":")" + name + R"(","args":{"n":[1,2]}})");
    ASSERT_TRUE(later.at("ok").as_bool()) << json::serialize(later);
    auto const& handed = later.at("result").as_object();
    EXPECT_EQ(handed.at("by"), "task");
    EXPECT_TRUE(std::string_view(handed.at("thread").as_string()).starts_with("quillop-")) << json::serialize(handed);
    EXPECT_NE(handed.at("thread"), "quillop-bridge");
    EXPECT_EQ(handed.at("payload"), json::parse(R"({"n":[1,2]})"));
    EXPECT_EQ(tried_attempts.load(), 3);

    std::promise<Answer> answered;
    auto handle = app_->handle();
    handle.run_on_main_thread([handle, &answered, name] {
      handle.invoke(Invocation{name, json::value("now"), Resolver([&answered](Answer answer) { answered.set_value(std::move(answer)); }),
                               "main"});
    });
    auto from_main = answered.get_future();
    ASSERT_EQ(from_main.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto const answer = from_main.get();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value.at("by"), "task");
    EXPECT_EQ(answer.value.at("payload"), "now");
    EXPECT_EQ(tried_attempts.load(), 3);
  }
}

TEST_F(BridgeTest, the_shell_shows_the_tray_and_takes_window_openings_focus_and_geometry) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"__shell.tray"})")["result"],
            json::parse(R"({"items":[{"kind":"item","id":"exit","text":"Quit","enabled":true},
                                     {"kind":"check","checked":false,"id":"awake","text":"Awake","enabled":true}],
                            "title":"","iconBytes":0,"iconIsTemplate":false,"iconApplications":0})"));
  EXPECT_EQ(call(R"({"id":2,"cmd":"__shell.window_geometry","args":{"label":"main","x":200,"y":-100,"scale":2}})")["ok"], true);
  EXPECT_EQ(call(R"({"id":3,"cmd":"__shell.window_geometry","args":{"label":"main","x":1,"y":1,"scale":0}})")["error"],
            "`scale` must be greater than 0");
  EXPECT_EQ(call(R"({"id":4,"cmd":"__shell.window_geometry","args":{"label":"nope","x":1,"y":1,"scale":1}})")["error"],
            "no window labelled `nope`");
  EXPECT_EQ(call(R"({"id":5,"cmd":"__shell.window_open","args":{"label":"fb-x"}})")["ok"], true);
  EXPECT_EQ(call(R"({"id":6,"cmd":"__shell.window_open","args":{"label":"bad label"}})")["error"],
            "the window label `bad label` has characters outside [A-Za-z0-9-/:_]");
  EXPECT_EQ(call(R"({"id":7,"cmd":"__shell.window_focus","args":{"label":"fb-x","focused":true}})")["ok"], true);
  auto windows = call(R"({"id":8,"cmd":"__shell.windows"})")["result"].as_array();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].at("outerPosition"), json::parse(R"({"x":200,"y":-100})"));
  EXPECT_EQ(windows[0].at("scaleFactor"), 2.0);
  EXPECT_EQ(windows[0].at("position"), nullptr);
  EXPECT_EQ(windows[1].at("label"), "fb-x");
  EXPECT_EQ(windows[1].at("focused"), true);
}

TEST_F(BridgeTest, closing_the_last_window_asks_to_exit) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"__shell.window_close","args":{"label":"main"}})")["ok"], true);
  runner_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_TRUE(app_->handle().windows().empty());
}

// The shut-down waits only a bounded time for the acceptor to close. With the bridge's one
// thread held busy, that wait gives up first and the closing work runs after the bridge is
// gone: whatever it touches then must still be its own.
TEST(BridgeShutdown, closing_work_that_runs_after_the_wait_gave_up_touches_nothing_freed) {
  char pattern[] = "/tmp/quillop-bridge-XXXXXX";
  std::filesystem::path const folder = ::mkdtemp(pattern);
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qbridge"});
  auto app = Builder().build({.package = {"Quillop", "1.0", "test"}, .bridge_folder = folder, .log_folder = {}, .runtime = &runtime});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto bridge = Bridge::open((*app)->handle(), folder / "ipc.sock");
  ASSERT_TRUE(bridge.has_value()) << bridge.error();

  std::promise<void> worker_held;
  std::promise<void> let_go;
  boost::asio::post(bridge_reactor(), [&worker_held, released = let_go.get_future().share()] {
    worker_held.set_value();
    released.wait();
  });
  worker_held.get_future().wait();
  bridge->reset();
  EXPECT_FALSE(std::filesystem::exists(folder / "ipc.sock")) << "the shut-down ends even though its wait gave up";

  // The closing work was queued before this marker and the one worker runs them in turn.
  let_go.set_value();
  std::promise<void> drained;
  boost::asio::post(bridge_reactor(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
  app->reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quillop::framework
