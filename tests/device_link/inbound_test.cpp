#include "device_link/inbound.hpp"

#include <atomic>
#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "device_link/actions.hpp"
#include "device_link/gates.hpp"
#include "device_link/state.hpp"
#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/scratch.hpp"

namespace quillop::device_link::inbound {
namespace {

namespace json = boost::json;
using protocol::Envelope;

constexpr std::string_view kSelf = "self-device";

class InboundTest : public ::testing::Test {
 protected:
  InboundTest() {
    state_->attach_outbox(1);
    context_ = {.state = state_,
                .config = config_file(),
                .device_id = std::string(kSelf),
                .dispatcher = [this](std::string device_id, std::string channel,
                                     json::value args) -> boost::asio::awaitable<ActionOutcome> {
                  calls_.fetch_add(1);
                  json::object seen{{"device", device_id}, {"channel", channel}, {"args", args}};
                  if (channel == "task:send") co_return ActionCode{"INTERNAL"};
                  co_return json::value(std::move(seen));
                },
                .runtime = &runtime_,
                .clock = &clock_};
  }

  std::filesystem::path config_file() const { return home_.path() / "config.json"; }
  void write_config(std::string const& text) const {
    test_support::write_file(config_file(), text);
  }
  void switch_on() const { write_config(R"({"remoteControlEnabled":true})"); }

  // The frames queued so far, without waiting.
  std::vector<Envelope> queued() {
    std::vector<Envelope> frames;
    while (auto event = events_.second.try_recv()) frames.push_back(std::move(event->frame));
    return frames;
  }
  // The next queued frame, waiting for an invocation task (bounded only against a hang).
  std::optional<Envelope> next_frame() {
    auto got = runtime_.block_on(events_.second.recv_until(
        runtime::system_clock(), runtime::system_clock().now() + std::chrono::seconds(60)));
    if (!got) return std::nullopt;
    return std::move(got->frame);
  }

  static Envelope link_open(std::string src, std::optional<json::value> version = json::value(1)) {
    auto envelope = Envelope::of("link-open");
    envelope.src = std::move(src);
    json::object payload{{"deviceName", "ignored"}};
    if (version) payload["protocolVersion"] = *version;
    return std::move(envelope).with_payload(std::move(payload));
  }
  static Envelope invoke_frame(std::string id, std::string src, json::value payload,
                               std::string dst = std::string(kSelf)) {
    auto envelope = Envelope::of("invoke")
                        .with_id(std::move(id))
                        .with_dst(std::move(dst))
                        .with_payload(std::move(payload));
    envelope.src = std::move(src);
    return envelope;
  }
  void link(std::string const& controller) {
    open_link(context_, link_open(controller));
    auto frames = queued();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].kind, "link-accept");
  }

  test_support::ScratchDir home_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  std::pair<runtime::Sender<OwnerEvent>, runtime::Receiver<OwnerEvent>> events_ =
      runtime::channel<OwnerEvent>(1 << 20);
  std::shared_ptr<DeviceLinkState> state_ = std::make_shared<DeviceLinkState>(events_.first);
  std::atomic<int> calls_{0};
  InboundContext context_;
};

TEST_F(InboundTest, refuses_link_opens_by_switch_then_revocation_then_version) {
  struct Case {
    std::string name;
    std::optional<std::string> config;
    Envelope frame;
    std::string reason;
  };
  std::vector<Case> const cases = {
      {"no config", std::nullopt, link_open("c1"), "toggle-off"},
      {"switch missing", R"({})", link_open("c1"), "toggle-off"},
      {"switch as text", R"({"remoteControlEnabled":"true"})", link_open("c1"), "toggle-off"},
      {"switch as 1", R"({"remoteControlEnabled":1})", link_open("c1"), "toggle-off"},
      {"switch off beats a bad version", R"({"remoteControlEnabled":false})",
       link_open("c1", json::value(2)), "toggle-off"},
      {"revoked", R"({"remoteControlEnabled":true,"deviceLinkRevokedControllers":["c1"]})",
       link_open("c1"), "revoked"},
      {"revoked beats a bad version",
       R"({"remoteControlEnabled":true,"deviceLinkRevokedControllers":["c1"]})",
       link_open("c1", std::nullopt), "revoked"},
      {"version 2", R"({"remoteControlEnabled":true})", link_open("c1", json::value(2)),
       "version-mismatch"},
      {"version 1.0", R"({"remoteControlEnabled":true})", link_open("c1", json::value(1.0)),
       "version-mismatch"},
      {"version text", R"({"remoteControlEnabled":true})", link_open("c1", json::value("1")),
       "version-mismatch"},
      {"version -1", R"({"remoteControlEnabled":true})", link_open("c1", json::value(-1)),
       "version-mismatch"},
      {"version missing", R"({"remoteControlEnabled":true})", link_open("c1", std::nullopt),
       "version-mismatch"},
  };
  for (auto const& c : cases) {
    std::filesystem::remove(config_file());
    if (c.config) write_config(*c.config);
    open_link(context_, c.frame);
    auto frames = queued();
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].encode(),
              fmt::format(R"({{"v":1,"kind":"link-close","dst":"c1","payload":{{"reason":"{}"}}}})",
                          c.reason))
        << c.name;
    EXPECT_FALSE(state_->is_linked("c1")) << c.name;
  }
  EXPECT_FALSE(state_->push_now.load());
}

TEST_F(InboundTest, accepts_a_link_with_a_fresh_id_the_channels_and_their_hash) {
  switch_on();
  auto no_src = Envelope::of("link-open").with_payload(json::object{{"protocolVersion", 1}});
  open_link(context_, no_src);
  EXPECT_TRUE(queued().empty());

  open_link(context_, link_open("c1"));
  auto frames = queued();
  ASSERT_EQ(frames.size(), 1u);
  auto const& accept = frames[0];
  EXPECT_EQ(accept.kind, "link-accept");
  ASSERT_TRUE(accept.id);
  EXPECT_TRUE(accept.id->starts_with("dk-"));
  EXPECT_EQ(accept.dst, std::optional<std::string>("c1"));
  EXPECT_FALSE(accept.src);
  EXPECT_EQ(
      json::serialize(*accept.payload),
      R"({"protocolVersion":1,"allowlistHash":"9611ff1a","channels":["tasks:list","session:create","task:send","task:stop","session:detail","decision:respond"]})");
  EXPECT_TRUE(state_->push_pending.load());
  EXPECT_TRUE(state_->push_now.load());
  auto links = state_->controller_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].device_id, "c1");
  EXPECT_EQ(links[0].device_name, "");
  // The manual clock's system time, 2023-11-14T22:13:20Z.
  EXPECT_EQ(links[0].linked_at, "2023-11-14T22:13:20+00:00");
}

// The manual clock, but a read of its wall time first runs `on_wall_time` once: what another
// thread does at the moment a link-open stamps the controller it accepts.
class InterruptingClock final : public runtime::Clock {
 public:
  explicit InterruptingClock(runtime::ManualClock& inner) : inner_(inner) {}
  std::chrono::milliseconds now() const override { return inner_.now(); }
  std::chrono::milliseconds system_now() const override {
    if (auto run = std::exchange(on_wall_time, nullptr)) run();
    return inner_.system_now();
  }
  boost::asio::awaitable<void> sleep_until(std::chrono::milliseconds deadline) override {
    return inner_.sleep_until(deadline);
  }
  void block_until(std::chrono::milliseconds deadline) override { inner_.block_until(deadline); }

  mutable std::function<void()> on_wall_time;

 private:
  runtime::ManualClock& inner_;
};

TEST_F(InboundTest, a_controller_revoked_while_its_link_is_accepted_stays_unlinked) {
  switch_on();
  InterruptingClock clock(clock_);
  auto context = context_;
  context.clock = &clock;
  bool revoked = false;
  // The revoke command's steps land after the link-open passed its gates, before it took the
  // controller in.
  clock.on_wall_time = [&] {
    revoked = gates::revoke_controller(config_file(), "c1").has_value();
    state_->forget_controller("c1");
    close_controller(*state_, "c1", "revoked");
  };
  open_link(context, link_open("c1"));
  ASSERT_TRUE(revoked);
  for (auto const& frame : queued()) EXPECT_NE(frame.kind, "link-accept");
  EXPECT_FALSE(state_->is_linked("c1"));
  EXPECT_TRUE(state_->controller_ids().empty());
}

TEST_F(InboundTest, answers_refused_invokes_with_their_code_and_runs_nothing) {
  switch_on();
  link("c1");
  struct Case {
    std::string name;
    std::optional<std::string> config;
    Envelope frame;
    std::optional<std::string> code;  // nothing: no answer at all
  };
  std::vector<Case> const cases = {
      {"no id", std::nullopt,
       [] {
         auto e = invoke_frame("i", "c1", json::object{{"channel", "x"}});
         e.id.reset();
         return e;
       }(),
       std::nullopt},
      {"no src", std::nullopt,
       [] {
         auto e = invoke_frame("i", "c1", json::object{{"channel", "x"}});
         e.src.reset();
         return e;
       }(),
       std::nullopt},
      {"no dst", std::nullopt,
       [] {
         auto e = invoke_frame("i", "c1", json::object{{"channel", "x"}});
         e.dst.reset();
         return e;
       }(),
       std::nullopt},
      {"another dst", std::nullopt,
       invoke_frame("i", "c1", json::object{{"channel", "x"}}, "other"), std::nullopt},
      {"no channel", std::nullopt, invoke_frame("i1", "c1", json::object{}), "BAD_REQUEST"},
      {"numeric channel", std::nullopt, invoke_frame("i2", "c1", json::object{{"channel", 5}}),
       "BAD_REQUEST"},
      {"numeric channel with the switch off", R"({"remoteControlEnabled":false})",
       invoke_frame("i3", "c1", json::object{{"channel", 5}}), "BAD_REQUEST"},
      {"switch off", R"({"remoteControlEnabled":false})",
       invoke_frame("i4", "c1", json::object{{"channel", "tasks:list"}}), "REMOTE_DISABLED"},
      {"switch off by a text", R"({"remoteControlEnabled":"true"})",
       invoke_frame("i5", "c1", json::object{{"channel", "tasks:list"}}), "REMOTE_DISABLED"},
      {"revoked", R"({"remoteControlEnabled":true,"deviceLinkRevokedControllers":["c1"]})",
       invoke_frame("i6", "c1", json::object{{"channel", "tasks:list"}}), "REMOTE_DISABLED"},
      {"never linked", R"({"remoteControlEnabled":true})",
       invoke_frame("i7", "c2", json::object{{"channel", "tasks:list"}}), "REMOTE_DISABLED"},
      // A channel outside the allow-list is tested last, after every gate above.
      {"unknown channel with the switch off", R"({"remoteControlEnabled":false})",
       invoke_frame("u1", "c1", json::object{{"channel", "no:such"}}), "REMOTE_DISABLED"},
      {"unknown channel from a revoked controller",
       R"({"remoteControlEnabled":true,"deviceLinkRevokedControllers":["c1"]})",
       invoke_frame("u2", "c1", json::object{{"channel", "no:such"}}), "REMOTE_DISABLED"},
      {"unknown channel from a controller never linked", R"({"remoteControlEnabled":true})",
       invoke_frame("u3", "c2", json::object{{"channel", "no:such"}}), "REMOTE_DISABLED"},
      {"unknown channel", std::nullopt,
       invoke_frame("u4", "c1", json::object{{"channel", "no:such"}}), "BAD_REQUEST"},
      {"unknown channel under an id already used", std::nullopt,
       invoke_frame("u4", "c1", json::object{{"channel", "no:such"}}), std::nullopt},
      {"known channel under an id an unknown one used", std::nullopt,
       invoke_frame("u4", "c1", json::object{{"channel", "tasks:list"}}), std::nullopt},
      {"channel differing in case", std::nullopt,
       invoke_frame("u5", "c1", json::object{{"channel", "Tasks:list"}}), "BAD_REQUEST"},
      {"channel with a trailing space", std::nullopt,
       invoke_frame("u6", "c1", json::object{{"channel", "tasks:list "}}), "BAD_REQUEST"},
      {"empty channel", std::nullopt, invoke_frame("u7", "c1", json::object{{"channel", ""}}),
       "BAD_REQUEST"},
  };
  for (auto const& c : cases) {
    if (c.config)
      write_config(*c.config);
    else
      switch_on();
    invoke(context_, c.frame);
    auto frames = queued();
    if (!c.code) {
      EXPECT_TRUE(frames.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(
        frames[0].encode(),
        fmt::format(
            R"({{"v":1,"kind":"invoke-result","id":"{}","dst":"{}","payload":{{"code":"{}","ok":false}}}})",
            *c.frame.id, *c.frame.src, *c.code))
        << c.name;
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(InboundTest, answers_unknown_channels_as_the_actions_answer_a_refused_known_one) {
  // The actions themselves behind the invocations: "task:stop" without its argument is refused
  // by them, on a task; an unknown channel is refused before any task. The controller cannot
  // tell the two apart, whatever the switch says.
  context_.dispatcher = [actions_context = actions::ActionContext{}](
                            std::string device_id, std::string channel,
                            json::value args) -> boost::asio::awaitable<ActionOutcome> {
    return actions::dispatch(actions_context, std::move(device_id), std::move(channel),
                             std::move(args));
  };
  switch_on();
  link("c1");
  struct Case {
    std::string name;
    std::string config;
    std::string id;
    std::string channel;
    std::string code;
  };
  std::vector<Case> const cases = {
      {"unknown, switch on", R"({"remoteControlEnabled":true})", "k1", "no:such", "BAD_REQUEST"},
      {"known, switch on", R"({"remoteControlEnabled":true})", "k2", "task:stop", "BAD_REQUEST"},
      {"unknown, switch off", R"({"remoteControlEnabled":false})", "k3", "no:such",
       "REMOTE_DISABLED"},
      {"known, switch off", R"({"remoteControlEnabled":false})", "k4", "task:stop",
       "REMOTE_DISABLED"},
  };
  for (auto const& c : cases) {
    write_config(c.config);
    invoke(context_, invoke_frame(c.id, "c1", json::object{{"channel", c.channel}}));
    auto frame = next_frame();
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(
        frame->encode(),
        fmt::format(
            R"({{"v":1,"kind":"invoke-result","id":"{}","dst":"c1","payload":{{"code":"{}","ok":false}}}})",
            c.id, c.code))
        << c.name;
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(InboundTest, refuses_a_controller_whose_link_was_refused_for_its_version) {
  switch_on();
  open_link(context_, link_open("c9", json::value(2)));
  ASSERT_EQ(queued().size(), 1u);
  invoke(context_, invoke_frame("v1", "c9", json::object{{"channel", "tasks:list"}}));
  auto frames = queued();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload_map().at("code"), json::value("REMOTE_DISABLED"));
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(InboundTest, runs_a_linked_controllers_invoke_once_per_id_with_its_arguments) {
  switch_on();
  link("c1");
  invoke(context_,
         invoke_frame("a1", "c1",
                      json::object{{"channel", "task:stop"}, {"args", json::object{{"k", 1}}}}));
  auto first = next_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(
      first->encode(),
      R"({"v":1,"kind":"invoke-result","id":"a1","dst":"c1","payload":{"data":{"args":{"k":1},"channel":"task:stop","device":"self-device"},"ok":true}})");

  // The same id again is dropped unanswered; the next id runs, with {} for missing args and
  // null passed on as it is.
  invoke(context_, invoke_frame("a1", "c1", json::object{{"channel", "task:stop"}}));
  invoke(context_, invoke_frame("a2", "c1", json::object{{"channel", "tasks:list"}}));
  invoke(context_,
         invoke_frame("a3", "c1", json::object{{"channel", "tasks:list"}, {"args", nullptr}}));
  invoke(context_, invoke_frame("a4", "c1", json::object{{"channel", "task:send"}}));
  std::map<std::string, std::string> answers;
  for (int i = 0; i < 3; ++i) {
    auto frame = next_frame();
    ASSERT_TRUE(frame);
    answers[*frame->id] = ::quillop::json::serialize(*frame->payload);
  }
  EXPECT_EQ(answers.at("a2"),
            R"({"data":{"args":{},"channel":"tasks:list","device":"self-device"},"ok":true})");
  EXPECT_EQ(answers.at("a3"),
            R"({"data":{"args":null,"channel":"tasks:list","device":"self-device"},"ok":true})");
  EXPECT_EQ(answers.at("a4"), R"({"code":"INTERNAL","ok":false})");
  EXPECT_EQ(calls_.load(), 4);
  EXPECT_TRUE(queued().empty());
}

TEST_F(InboundTest, closes_every_linked_controller_without_forgetting_them) {
  switch_on();
  link("b");
  link("a");
  close_all_controllers(*state_, "toggle-off");
  auto frames = queued();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].dst, std::optional<std::string>("a"));
  EXPECT_EQ(frames[1].dst, std::optional<std::string>("b"));
  EXPECT_EQ(frames[1].payload_map().at("reason"), json::value("toggle-off"));
  EXPECT_EQ(state_->controller_ids().size(), 2u);
  state_->detach_outbox();
  EXPECT_FALSE(close_controller(*state_, "a", "revoked"));
}

}  // namespace
}  // namespace quillop::device_link::inbound
