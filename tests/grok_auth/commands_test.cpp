/*
 * Checks that the status command gives the same answer line by two routes: the listed command,
 * which may answer in place, and a second command built from its task alone. The fixture registers
 * one service over scratch store and config files, and the tests then change the store file
 * directly, behind the service's back. Expected lines come from literals, from the task-only
 * command, or from both. The tests go from fixed store states, through single changes between two
 * calls, to several threads asking while the file is being replaced.
 */
#include "grok_auth/commands.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "grok_auth/store.hpp"
#include "grok_fixture.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"

namespace quillop::grok_auth {
namespace {

// The service is handed addresses of base class members such as the runtime and the clock. Base
// members are built before this class's own and destroyed after them, so they outlive the harness
// that holds the service.
class GrokCommands : public GrokFixture {
 protected:
  GrokCommands() {
    harness_.app().manage(std::make_shared<GrokAuthService>(ServiceContext{.runtime = &runtime_,
                                                                           .clock = &clock_,
                                                                           .http = http_,
                                                                           .outside = fake_.outside(),
                                                                           .timings = short_timings(),
                                                                           .store_path = store_file(),
                                                                           .config_path = config_file(),
                                                                           .xai = fake_xai()}));
  }

  framework::Command const& listed(std::string_view name) const {
    // Iterates by reference, because the result must refer to the entry in the list itself and not
    // to a loop copy that ends with the function.
    for (auto const& command : commands())
      if (command.name == name) return command;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the first command is handed back to keep the reference valid. The test goes on
    // with that wrong command but is already marked failed.
    ADD_FAILURE() << "no command " << name;
    return commands().front();
  }

  // The answer line as the bridge writes it, whatever form the command answered in.
  std::string answered(framework::Command const& command) { return harness_.call_line(command, boost::json::object()); }

  // Initialised before the constructor body runs, which is what lets the body register the service
  // on it.
  test_support::CommandHarness harness_{runtime_};
};

// Looks at one folder level and compares only the start of each name, so whatever follows the
// prefix doesn't matter. With the error code overload a missing folder gives an empty range and
// the answer is false, which the "no file" case relies on.
bool corrupt_copy_exists(std::filesystem::path const& folder) {
  std::error_code missing;
  for (auto const& entry : std::filesystem::directory_iterator(folder, missing))
    if (entry.path().filename().string().starts_with("grok-oauth.corrupt-")) return true;
  return false;
}

// The status answered where the call arrives (its text kept from an earlier call, or written
// now) is the line the task alone gave, byte for byte, in every state of the store; a damaged
// file is still repaired, by the task.
TEST_F(GrokCommands, the_status_tried_in_place_answers_as_the_task_does_in_every_store_state) {
  auto const& status = listed("cmd_grok_auth_status");
  // Without this the comparison below could pass while both routes ran the same task, proving
  // nothing about answering in place.
  ASSERT_EQ(status.runs, framework::CommandRuns::in_place_or_runtime_task);
  ASSERT_NE(status.task, nullptr);
  // The command as it was: its task, every call.
  framework::Command const task_only = framework::as_runtime_task(status.name, status.task);

  // The token texts appear in none of the expected lines, so the exact comparison also shows that
  // the status doesn't give them out.
  GrokGrant const grant{.lineage = "s-1", .access_token = "secret-a", .refresh_token = "secret-r", .token_type = "Bearer",
                        .credential_version = 3, .endpoints = {"https://auth.x.ai/a", "https://auth.x.ai/t"}};
  // Issued at 1000 with a life of 3600 gives the expiry of 4600. The expected answer still reports
  // a grant and a verification.
  GrokGrant expired = grant;
  expired.issued_at = 1'000;
  expired.expires_at = 4'600;
  expired.expires_in = 3'600;
  auto const error = GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录已失效，请重新登录");
  // Returns a closure to be run later, once per route. The store is captured by value because the
  // argument is a temporary that is gone by then.
  auto record = [this](GrokCredentialStore const& store) {
    return [this, store] { ASSERT_TRUE(store::write_store_atomic(store_file(), store)); };
  };
  // Texts the writer must escape as the value's serialiser does: quotes, backslashes, control
  // characters (named and numbered), and the bytes it leaves alone (DEL, slashes, UTF-8).
  std::string const awkward = "q\"b\\s/t\tn\nc\x01u\x1f" "d\x7f é中";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string answer;
    // Whether a corrupt copy must be found after the call. The default also makes each other case
    // prove that no copy was made.
    bool repaired = false;
  };
  // The rules behind the expected lines: with no grant the state is logged_out, with a grant and
  // no verification state it is logged_in, otherwise the stored state is passed on as it is.
  // "verified" follows the presence of verified_at, not the state, so network_error can go with
  // true. A quarantined store reports no grant although one is recorded. Absent optional fields
  // are left out, not written as null.
  std::vector<Case> const cases = {
      {"no file", [] {}, R"({"id":1,"ok":true,"result":{"state":"logged_out","hasGrant":false,"verified":false}})"},
      {"signed in and verified",
       record({.next_credential_version = 4,
               .grant = grant,
               .account = GrokAccountSummary{.email = "e@x.test"},
               .verified_at = "2026-12-19T10:00:00+00:00",
               .verification_state = "valid"}),
       R"({"id":1,"ok":true,"result":{"state":"valid","hasGrant":true,"verified":true,"account":{"email":"e@x.test"},"verifiedAt":"2026-12-19T10:00:00+00:00"}})"},
      {"signed in, no verification state, an empty account",
       record({.grant = grant, .account = GrokAccountSummary{}}),
       R"({"id":1,"ok":true,"result":{"state":"logged_in","hasGrant":true,"verified":false,"account":{}}})"},
      {"a grant long expired (the status takes no time into account)",
       record({.grant = expired, .verified_at = "2026-12-19T10:00:00+00:00", .verification_state = "network_error",
               .last_auth_error = GrokAuthError::http(GrokAuthErrorCode::network, 503, "Grok 服务暂时不可用", true)}),
       R"({"id":1,"ok":true,"result":{"state":"network_error","hasGrant":true,"verified":true,"verifiedAt":"2026-12-19T10:00:00+00:00","lastError":{"code":"network","message":"Grok 服务暂时不可用","httpStatus":503,"retryable":true}}})"},
      {"texts that need escaping",
       record({.grant = grant,
               .account = GrokAccountSummary{.email = awkward, .display_name = awkward},
               .verification_state = awkward,
               .last_auth_error = GrokAuthError::make(GrokAuthErrorCode::internal, awkward)}),
       R"({"id":1,"ok":true,"result":{"state":"q\"b\\s/t\tn\nc\u0001u\u001fd)" "\x7f" R"( é中","hasGrant":true,"verified":false,"account":{"email":"q\"b\\s/t\tn\nc\u0001u\u001fd)" "\x7f" R"( é中","displayName":"q\"b\\s/t\tn\nc\u0001u\u001fd)" "\x7f" R"( é中"},"lastError":{"code":"internal","message":"q\"b\\s/t\tn\nc\u0001u\u001fd)" "\x7f" R"( é中","retryable":false}}})"},
      {"quarantined",
       record({.grant = grant, .verification_state = "auth_required", .last_auth_error = error, .quarantined = true}),
       R"({"id":1,"ok":true,"result":{"state":"auth_required","hasGrant":false,"verified":false,"lastError":{"code":"auth_required","message":"Grok 登录已失效，请重新登录","retryable":false}}})"},
      {"damaged, then repaired",
       [this] {
         // The loop removes this folder before each preparation, so it has to exist again before
         // the plain write.
         std::filesystem::create_directories(store_file().parent_path());
         test_support::write_file(store_file(), "{not json");
       },
       R"({"id":1,"ok":true,"result":{"state":"auth_required","hasGrant":false,"verified":false,"lastError":{"code":"store_corrupt","message":"Grok 登录凭据已损坏，请重新登录","retryable":false}}})",
       true},
      {"unreadable (a folder in its place)", [this] { std::filesystem::create_directories(store_file()); },
       R"({"id":1,"ok":false,"error":{"code":"internal","message":"无法读取 Grok 登录凭据","retryable":false}})"},
  };
  for (auto const& c : cases) {
    // Slot 0 holds the listed command's answer, slot 1 the task's, slot 2 the listed command asked
    // once more.
    std::string answers[3];
    framework::Command const* const ways[2] = {&status, &task_only};
    for (int way = 0; way < 2; ++way) {
      // Each route starts from a freshly prepared store. Answering a damaged file repairs it, so
      // without this the second route would meet the repaired store, and the corrupt copy left by
      // the first would satisfy the check for both.
      std::filesystem::remove_all(store_file().parent_path());
      std::filesystem::remove(config_file());
      c.prepare();
      answers[way] = answered(*ways[way]);
      EXPECT_EQ(corrupt_copy_exists(store_file().parent_path()), c.repaired) << c.name << (way == 0 ? " in place" : " task");
    }
    // Asked again of the unchanged store: the text kept from the call before.
    answers[2] = answered(status);
    // The literal pins the text itself; the next two only show agreement, which would also hold if
    // all the answers were wrong alike. In the damaged case the third answer comes from the store
    // as the repair left it, so the repair must not alter the line.
    EXPECT_EQ(answers[0], c.answer) << c.name;
    EXPECT_EQ(answers[0], answers[1]) << c.name;
    EXPECT_EQ(answers[2], answers[1]) << c.name;
  }
}

// A status asked right after a change sees the change, however the file was changed after the
// call before had kept its answer: each change is made after a status of the first store, and
// the next status is compared with the task's answer for the store as it is then.
TEST_F(GrokCommands, a_status_after_a_change_of_the_store_answers_the_new_store) {
  auto const& status = listed("cmd_grok_auth_status");
  framework::Command const task_only = framework::as_runtime_task(status.name, status.task);
  GrokGrant const grant{.lineage = "s-1", .access_token = "secret-a", .refresh_token = "secret-r", .token_type = "Bearer",
                        .credential_version = 3, .endpoints = {"https://auth.x.ai/a", "https://auth.x.ai/t"}};
  // The address is the only thing that varies, so two addresses of equal length give two files of
  // equal length.
  auto signed_in = [&](std::string email) {
    return GrokCredentialStore{.next_credential_version = 4,
                               .grant = grant,
                               .account = GrokAccountSummary{.email = std::move(email)},
                               .verified_at = "2026-12-19T10:00:00+00:00",
                               .verification_state = "valid"};
  };
  // The second store's file has the first's length: only its bytes tell them apart.
  auto const second_text = store::to_file_text(signed_in("b@x.test"));
  // Guards the premise of the same-size cases: were the lengths different, a look at the file size
  // alone would reveal the change.
  ASSERT_EQ(store::to_file_text(signed_in("a@x.test")).size(), second_text.size());
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string contains;  // a piece of the new answer
  };
  std::vector<Case> const cases = {
      {"the same size rewritten in place, its modification time put back",
       [&] { ASSERT_TRUE(test_support::rewrite_in_place(store_file(), second_text)); }, R"("email":"b@x.test")"},
      {"replaced by a rename", [&] { ASSERT_TRUE(store::write_store_atomic(store_file(), signed_in("b@x.test"))); },
       R"("email":"b@x.test")"},
      {"signed out (the empty store written)",
       [&] { ASSERT_TRUE(store::write_store_atomic(store_file(), GrokCredentialStore{})); }, R"("state":"logged_out")"},
      {"removed", [&] { std::filesystem::remove(store_file()); }, R"("state":"logged_out")"},
      {"quarantined",
       [&] {
         auto quarantined = signed_in("a@x.test");
         quarantined.quarantined = true;
         quarantined.verification_state = "auth_required";
         ASSERT_TRUE(store::write_store_atomic(store_file(), quarantined));
       },
       R"("state":"auth_required")"},
      {"damaged in place, same size",
       [&] { ASSERT_TRUE(test_support::rewrite_in_place(store_file(), std::string(second_text.size(), '{'))); },
       R"("code":"store_corrupt")"},
      {"made unreadable (a folder in its place)",
       [&] {
         // The file has to go first, since a directory cannot be created where a regular file
         // stands.
         std::filesystem::remove(store_file());
         std::filesystem::create_directories(store_file());
       },
       R"("ok":false)"},
  };
  for (auto const& c : cases) {
    std::filesystem::remove_all(store_file().parent_path());
    std::filesystem::remove(config_file());
    ASSERT_TRUE(store::write_store_atomic(store_file(), signed_in("a@x.test")));
    // Asked twice before the change, so that an answer has been kept and used; a first call would
    // read the file anyway and prove little.
    auto const before = answered(status);
    ASSERT_EQ(answered(status), before) << c.name;  // kept
    // Makes sure the starting answer really is the first store's, so that finding the new text
    // later means a change was seen.
    ASSERT_NE(before.find(R"("email":"a@x.test")"), std::string::npos) << before;
    c.change();
    // The listed command must be the first to ask after the change. The task repairs a damaged
    // file, so asking it earlier would hide the damage from the route under test.
    auto const after = answered(status);
    EXPECT_NE(after.find(c.contains), std::string::npos) << c.name << ": " << after;
    EXPECT_EQ(after, answered(task_only)) << c.name;
    EXPECT_EQ(answered(status), after) << c.name;
  }
}

// Statuses asked from several threads while the store is replaced again and again each answer
// one of the stores the file held, and once the writes end every thread answers the last one:
// a kept text never outlives its snapshot, nor goes with another's.
TEST_F(GrokCommands, statuses_asked_while_the_store_changes_answer_a_store_the_file_held) {
  auto const& status = listed("cmd_grok_auth_status");
  framework::Command const task_only = framework::as_runtime_task(status.name, status.task);
  GrokGrant const grant{.lineage = "s-1", .access_token = "secret-a", .refresh_token = "secret-r", .token_type = "Bearer",
                        .credential_version = 3, .endpoints = {"https://auth.x.ai/a", "https://auth.x.ai/t"}};
  // Three stores with three different status lines, so a line identifies the store it came from.
  std::vector<GrokCredentialStore> const stores = {
      GrokCredentialStore{.grant = grant, .account = GrokAccountSummary{.email = "a@x.test"}, .verification_state = "valid"},
      GrokCredentialStore{.grant = grant, .account = GrokAccountSummary{.email = "b@x.test"}, .verification_state = "validating"},
      GrokCredentialStore{.grant = grant, .verification_state = "auth_required", .quarantined = true},
  };
  std::vector<std::string> lines;
  for (auto const& store : stores) {
    ASSERT_TRUE(store::write_store_atomic(store_file(), store));
    // Taken through the task with no other thread running, in the order of the stores, so both
    // lists share an index. The file is left holding the third store, so a reader that asks before
    // the first write below also gets a known line.
    lines.push_back(answered(task_only));
  }
  constexpr int kWrites = 300;
  constexpr int kReaders = 4;
  std::atomic<bool> writing = true;
  // Counted in the threads and checked once after the joins.
  std::atomic<int> unknown = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      // The body runs before the flag is tested, so each reader asks at least once even if the
      // writes have already ended.
      do {
        auto const line = answered(status);
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) ++unknown;
      } while (writing.load());
    });
  // A failed write ends the loop early instead of asserting here: leaving the test with unjoined
  // threads would terminate the program. The count is asserted after the joins.
  int written = 0;
  while (written < kWrites && store::write_store_atomic(store_file(), stores[written % stores.size()])) ++written;
  // Must come before the joins, as the readers loop until they see it.
  writing = false;
  for (auto& reader : readers) reader.join();
  ASSERT_EQ(written, kWrites);
  EXPECT_EQ(unknown.load(), 0);
  // With 300 writes over 3 stores the last index is 299 % 3 = 2, the quarantined store. The
  // assertion on the count is what makes this index right.
  auto const last = lines[(kWrites - 1) % stores.size()];
  std::atomic<int> stale = 0;
  std::vector<std::thread> after;
  for (int r = 0; r < kReaders; ++r)
    after.emplace_back([&] {
      // No write is under way any more, so belonging to the known lines is not enough: anything
      // but the last store's line is a stale answer.
      if (answered(status) != last) ++stale;
    });
  for (auto& reader : after) reader.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace quillop::grok_auth
