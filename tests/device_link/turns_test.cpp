// Remote turns against real sidecar processes: session sidecars ensured through the session
// services start the scriptable fake (its requests logged), the global sidecar and already
// healthy session sidecars are the recording fake of these tests, and the session list is a
// sessions.json in this program's temporary home.
#include "device_link/actions.hpp"
#include "device_link/turns.hpp"

#include "identity/data_folder.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/session_context.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"
#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"

#include "remote_sidecar.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace quillop::device_link::remote_turns_test {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using testing::RemoteSidecar;
using testing::SidecarScript;

constexpr activity::SignedTimeouts kPatient{.get = std::chrono::seconds(60), .post = std::chrono::seconds(60)};

std::string code_of(ActionOutcome const& outcome) {
  auto const* code = std::get_if<ActionCode>(&outcome);
  return code ? code->code : "";
}

value result_of(ActionOutcome const& outcome) {
  auto const* result = std::get_if<value>(&outcome);
  return result ? *result : value(nullptr);
}

object answer(value body, int status = 200) { return object{{"status", status}, {"body", std::move(body)}}; }

class DeviceLinkRemoteTurns : public ::testing::Test {
 protected:
  void SetUp() override { script_sessions({}); }
  void TearDown() override {
    state_->background_pollers().stop();
    {
      std::lock_guard lock(registry_->mutex);
      registry_->manager.stop_all();
    }
    std::filesystem::remove(sessions_file());
  }

  // The ensured sidecars' script: these routes, and a turn that keeps running, so a
  // background completion holds on.
  void script_sessions(object routes) {
    routes["GET /api/session-state"] = array{answer(object{{"sessionState", "running"}})};
    resources_.configure(object{{"routes", std::move(routes)}});
  }

  static std::filesystem::path sessions_file() { return *identity::quillop_data_dir() / "sessions.json"; }
  static void write_rows(array rows) {
    std::filesystem::create_directories(sessions_file().parent_path());
    std::ofstream(sessions_file()) << boost::json::serialize(rows);
  }

  actions::ActionContext context(bool with_sessions = true) {
    actions::ActionContext out{.registry = registry_, .http = &http_, .timeouts = kPatient};
    out.runtime = &runtime_;
    if (with_sessions)
      out.sessions = [this]() -> std::expected<session_sidecar::SessionContext, std::string> { return sessions_; };
    return out;
  }
  ActionOutcome dispatch(std::string channel, value args) {
    return runtime_.block_on(actions::dispatch(context(), "dev-1", std::move(channel), std::move(args)));
  }

  void add_global(uint16_t port) {
    sidecar::SidecarInstance instance(test_support::sleeper_child(), port, true);
    instance.running = true;
    std::lock_guard lock(registry_->mutex);
    registry_->manager.insert_instance(std::string(sidecar::instances::kGlobalKey), std::move(instance));
  }
  std::vector<sidecar::SidecarOwner> owners(std::string const& session) const {
    std::lock_guard lock(registry_->mutex);
    return registry_->manager.session_owners(session);
  }
  std::size_t sidecar_count() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->manager.sidecars.size();
  }
  std::vector<object> session_requests(std::string const& url) const {
    std::vector<object> out;
    for (auto const& event : resources_.events("request"))
      if (event.at("url").as_string() == url) out.push_back(event);
    return out;
  }
  bool has_device_link_owner(std::string const& session) const {
    for (auto const& owner : owners(session))
      if (owner.id.starts_with("device-link-")) return true;
    return false;
  }

  test_support::SidecarSweep sweep_;
  test_support::LogCapture log_;
  test_support::FakeResources resources_;
  std::shared_ptr<test_support::TestHost> host_ = std::make_shared<test_support::TestHost>(resources_.dir());
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
  runtime::Runtime runtime_;
  net::HttpClient http_{runtime_.io_context()};
  std::shared_ptr<session_sidecar::SessionState> state_ = std::make_shared<session_sidecar::SessionState>();
  session_sidecar::SessionContext sessions_{
      std::make_shared<sidecar::SidecarServices>(runtime_, http_, runtime::system_clock(), sidecar::Timings{}, host_,
                                                 registry_),
      state_};
};

TEST_F(DeviceLinkRemoteTurns, session_create_needs_a_prompt_and_a_workspace) {
  RemoteSidecar global(SidecarScript::fake);
  add_global(global.port());
  EXPECT_EQ(code_of(dispatch("session:create", value(object{{"prompt", " \t"}}))), "BAD_REQUEST");
  EXPECT_EQ(code_of(dispatch("session:create", value(object{{"prompt", "hi"}}))), "BAD_REQUEST") << "no rows";
  write_rows(array{object{{"id", "a"}, {"agentDir", "  "}}, object{{"id", "b"}}});
  EXPECT_EQ(code_of(dispatch("session:create", value(object{{"prompt", "hi"}}))), "BAD_REQUEST") << "no folder";
  EXPECT_TRUE(global.requests().empty());
}

TEST_F(DeviceLinkRemoteTurns, session_create_with_the_global_sidecar_down_is_offline_and_makes_nothing) {
  write_rows(array{object{{"id", "old"}, {"agentDir", resources_.dir().string()}, {"lastActiveAt", "1"}}});
  RemoteSidecar global(SidecarScript::fake);
  EXPECT_EQ(code_of(dispatch("session:create", value(object{{"prompt", "hi"}}))), "DEVICE_OFFLINE");
  {
    sidecar::SidecarInstance instance(test_support::exited_child(), global.port(), true);
    instance.running = true;
    std::lock_guard lock(registry_->mutex);
    registry_->manager.insert_instance(std::string(sidecar::instances::kGlobalKey), std::move(instance));
  }
  EXPECT_EQ(code_of(dispatch("session:create", value(object{{"prompt", "hi"}}))), "DEVICE_OFFLINE") << "its process exited";
  EXPECT_TRUE(global.requests().empty());
  EXPECT_EQ(sidecar_count(), 0u);
}

TEST_F(DeviceLinkRemoteTurns, session_create_makes_the_session_in_the_newest_workspace_and_hands_its_sidecar_over) {
  std::string const workspace = resources_.dir().string();
  // Equal times: the first row's workspace.
  write_rows(array{object{{"id", "old"}, {"agentDir", "/elsewhere"}, {"lastActiveAt", "2026-01-01"}},
                   object{{"id", "a"}, {"agentDir", workspace}, {"lastActiveAt", "2026-03-01"}},
                   object{{"id", "b"}, {"agentDir", "/tied-later"}, {"lastActiveAt", "2026-03-01"}}});
  RemoteSidecar global(SidecarScript::fake);
  add_global(global.port());
  global.script("POST /remote/sessions", array{answer(object{{"sessionId", "s-new"}})});
  script_sessions(object{{"POST /remote/sessions/s-new/messages", array{answer(object{})}}});

  auto outcome = dispatch("session:create", value(object{{"prompt", "  build it "}}));
  EXPECT_EQ(result_of(outcome), value(object{{"queued", true}, {"sessionId", "s-new"}})) << code_of(outcome);

  auto const created = global.requests();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("body"), value(boost::json::serialize(object{{"workspacePath", workspace}})));
  EXPECT_EQ(created[0].at("remoteSignature"), "valid");
  auto const messages = session_requests("/remote/sessions/s-new/messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("body"), R"({"text":"build it"})");

  // Handed over: the background completion holds the sidecar, the temporary owner is gone.
  EXPECT_EQ(owners("s-new"), std::vector{sidecar::SidecarOwner::background_completion("s-new")});
  EXPECT_TRUE(log_.contains("[device-link] 为 s-new 唤起本地实例（端口 "));
  EXPECT_EQ(log_.count(log::LogLevel::info, "[device-link] 释放临时 owner（s-new，实例停止=false）"), 1u);
}

TEST_F(DeviceLinkRemoteTurns, a_failed_first_message_still_answers_the_new_session) {
  write_rows(array{object{{"id", "a"}, {"agentDir", resources_.dir().string()}, {"lastActiveAt", "1"}}});
  RemoteSidecar global(SidecarScript::fake);
  add_global(global.port());
  global.script("POST /remote/sessions", array{answer(object{{"sessionId", "s-bad"}}), answer(object{{"sessionId", ""}}),
                                               answer(object{{"error", "no folder"}}, 400)});
  script_sessions(object{{"POST /remote/sessions/s-bad/messages", array{answer(object{{"error", "busy"}}, 500)}}});

  EXPECT_EQ(result_of(dispatch("session:create", value(object{{"prompt", "hi"}}))), value(object{{"sessionId", "s-bad"}}));
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] session:create 本地执行失败：HTTP 500：busy"), 1u);
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] session:s-bad 首条投递失败：INTERNAL"), 1u);
  // The sidecar started for it is still handed over.
  EXPECT_FALSE(has_device_link_owner("s-bad"));
  EXPECT_EQ(log_.count(log::LogLevel::info, "[device-link] 释放临时 owner（s-bad，实例停止=false）"), 1u);

  EXPECT_EQ(code_of(dispatch("session:create", value(object{{"prompt", "hi"}}))), "INTERNAL");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] session:create 本地执行失败：响应缺少 sessionId"), 1u);
  EXPECT_EQ(code_of(dispatch("session:create", value(object{{"prompt", "hi"}}))), "INTERNAL");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] session:create 本地执行失败：HTTP 400：no folder"), 1u);
}

TEST_F(DeviceLinkRemoteTurns, task_send_needs_its_arguments_and_a_sidecar_it_can_reach) {
  for (auto const& args : {value(object{{"sessionId", "s1"}, {"text", "  "}}), value(object{{"text", "hi"}}),
                           value(object{{"sessionId", " "}, {"text", "hi"}}), value(array{})}) {
    EXPECT_EQ(code_of(dispatch("task:send", args)), "BAD_REQUEST") << boost::json::serialize(args);
  }
  // Not live, and no workspace known for it (no row, or a row without a folder).
  EXPECT_EQ(code_of(dispatch("task:send", value(object{{"sessionId", "s1"}, {"text", "hi"}}))), "DEVICE_OFFLINE");
  write_rows(array{object{{"id", "s1"}, {"agentDir", " "}}, object{{"id", "s1"}, {"agentDir", resources_.dir().string()}}});
  EXPECT_EQ(code_of(dispatch("task:send", value(object{{"sessionId", "s1"}, {"text", "hi"}}))), "DEVICE_OFFLINE");
  EXPECT_EQ(sidecar_count(), 0u);
  EXPECT_TRUE(resources_.events("start").empty()) << "no sidecar was started";
}

TEST_F(DeviceLinkRemoteTurns, a_reservation_starts_the_sidecar_under_a_temporary_owner_and_settle_hands_it_over) {
  auto reserved = runtime_.block_on(
      turns::reserve(*registry_, context().sessions, "s1", std::optional<std::string>(resources_.dir().string())));
  ASSERT_TRUE(reserved) << reserved.error().code;
  ASSERT_TRUE(reserved->temporary_owner);
  auto const owner = *reserved->temporary_owner;
  EXPECT_EQ(owner.kind, sidecar::SidecarOwner::Kind::tab);
  EXPECT_EQ(owner.id.size(), 48u);
  EXPECT_TRUE(owner.id.starts_with("device-link-"));
  EXPECT_EQ(owners("s1"), std::vector{owner});
  EXPECT_EQ(activity::live_port(*registry_, "s1"), reserved->port);
  EXPECT_TRUE(log_.contains(fmt::format("[device-link] 为 s1 唤起本地实例（端口 {}）", reserved->port)));

  turns::settle(*registry_, context().sessions, "s1", *reserved);
  EXPECT_EQ(owners("s1"), std::vector{sidecar::SidecarOwner::background_completion("s1")});
  EXPECT_EQ(activity::live_port(*registry_, "s1"), reserved->port) << "the sidecar lives on";
  EXPECT_TRUE(state_->background_pollers().running("s1"));
  EXPECT_EQ(log_.count(log::LogLevel::info, "[device-link] 释放临时 owner（s1，实例停止=false）"), 1u);

  // Now live: the next reservation takes no owner, and its settle does nothing.
  auto again = runtime_.block_on(turns::reserve(*registry_, context().sessions, "s1", std::nullopt));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, reserved->port);
  EXPECT_FALSE(again->temporary_owner);
  turns::settle(*registry_, context().sessions, "s1", *again);
  EXPECT_EQ(owners("s1"), std::vector{sidecar::SidecarOwner::background_completion("s1")});
  EXPECT_EQ(log_.count("释放临时 owner"), 1u);
}

TEST_F(DeviceLinkRemoteTurns, a_reservation_that_cannot_ensure_releases_its_owner_and_is_internal) {
  auto without = runtime_.block_on(
      turns::reserve(*registry_, context(false).sessions, "s1", std::optional<std::string>(resources_.dir().string())));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().code, "INTERNAL");

  resources_.configure(object{{"exitImmediately", 3}});
  auto failed = runtime_.block_on(
      turns::reserve(*registry_, context().sessions, "s1", std::optional<std::string>(resources_.dir().string())));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "INTERNAL");
  EXPECT_FALSE(has_device_link_owner("s1"));
  EXPECT_EQ(log_.count(log::LogLevel::info, "[device-link] 释放临时 owner（s1，实例停止=false）"), 1u);
}

TEST_F(DeviceLinkRemoteTurns, task_send_to_a_known_workspace_starts_hands_over_and_passes_queued_on) {
  write_rows(array{object{{"id", "s1"}, {"agentDir", resources_.dir().string()}}});
  script_sessions(object{{"POST /remote/sessions/s1/messages", array{answer(object{{"queued", false}})}}});
  auto outcome = dispatch("task:send", value(object{{"sessionId", " s1 "}, {"text", " hello "}}));
  EXPECT_EQ(result_of(outcome), value(object{{"queued", false}, {"sessionId", "s1"}})) << code_of(outcome);
  auto const messages = session_requests("/remote/sessions/s1/messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("body"), R"({"text":"hello"})");
  EXPECT_EQ(owners("s1"), std::vector{sidecar::SidecarOwner::background_completion("s1")});
  EXPECT_EQ(log_.count(log::LogLevel::info, "[device-link] 释放临时 owner（s1，实例停止=false）"), 1u);
}

TEST_F(DeviceLinkRemoteTurns, task_send_to_a_live_sidecar_uses_it_as_it_is) {
  RemoteSidecar live(SidecarScript::fake);
  live.register_for(*registry_, "s2");
  live.script("POST /remote/sessions/s2/messages",
              array{answer(object{{"queued", true}}), answer(object{{"queued", "no"}}), answer(object{{"error", "x"}}, 500)});
  value const args(object{{"sessionId", "s2"}, {"text", "go"}, {"attachments", nullptr}});
  EXPECT_EQ(result_of(dispatch("task:send", args)), value(object{{"queued", true}, {"sessionId", "s2"}}));
  EXPECT_EQ(result_of(dispatch("task:send", args)), value(object{{"queued", true}, {"sessionId", "s2"}})) << "not a boolean";
  EXPECT_EQ(code_of(dispatch("task:send", args)), "INTERNAL");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] task:send 本地执行失败：HTTP 500：x"), 1u);
  // A refused payload ends the send before any message.
  EXPECT_EQ(code_of(dispatch("task:send", value(object{{"sessionId", "s2"}, {"text", "go"}, {"attachments", "x"}}))),
            "BAD_REQUEST");
  auto const requests = live.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (auto const& request : requests) {
    EXPECT_EQ(request.at("remoteSignature"), "valid");
    EXPECT_EQ(request.at("body"), R"({"text":"go"})");
  }
  EXPECT_EQ(log_.count("释放临时 owner"), 0u) << "no temporary owner was taken";
}

}  // namespace
}  // namespace quillop::device_link::remote_turns_test
