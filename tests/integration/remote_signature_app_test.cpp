// The staged application with its real sidecar server script: every sidecar of a run holds
// the run's remote authority, a signed request to a sidecar's "/remote/" routes passes only
// with it, and nothing inherited or replayed gets through.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"

#include "device_link/sign.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace sign = device_link::sign;

// It has the same 36-character shape as the authority a run makes for itself, so a length check
// cannot tell the two apart. Only the direct comparison in the test can.
constexpr char const* kInherited = "0f1e2d3c-4b5a-4978-8877-665544332211";
// Compared byte for byte with each refused answer below, so a missing header, a changed request
// and a foreign authority must all read the same to the caller.
constexpr char const* kRefusal = R"({"error":"remote signature missing or wrong"})";

// The header value for `authority`, written out here from the scheme the sidecar checks.
std::string signature_for(std::string const& authority, std::string const& nonce, std::string const& method,
                          std::string const& path, std::string const& body) {
  // The nonce travels in clear before the dot and is hashed again behind it, so the receiver can
  // rebuild the digest from the request and its own authority. The body goes in as its own digest,
  // which keeps its newlines from shifting the other fields; an empty body still adds the digest
  // of the empty string.
  return nonce + "." +
         sign::hex_sha256(authority + "\n" + nonce + "\n" + method + "\n" + path + "\n" + sign::hex_sha256(body));
}

// The pids stand in the order global, tab, session. The test relies on it: front() is the global
// sidecar, and back() is the session sidecar that listens on session_port.
struct Sidecars {
  std::vector<int> pids;
  uint16_t session_port = 0;
};

// Starts the app with an authority in its own environment and brings up its global sidecar, a
// tab sidecar and a session sidecar.
void start_run(TemporaryHome const& home, std::unique_ptr<AppProcess>& app,
               std::optional<std::optional<BridgeClient>>& client, Sidecars& sidecars) {
  std::filesystem::create_directories(home.path / "project");
  LaunchOptions options;
  // The app itself runs with this authority set, so a sidecar that merely inherited the app's
  // environment would show kInherited and be caught.
  options.environment = {{"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}, {"QUILLOP_REMOTE_AUTHORITY", kInherited}};
  // An ASSERT leaves only the function it stands in. That is why this helper returns void, hands
  // its results out through references, and must itself be called inside ASSERT_NO_FATAL_FAILURE.
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  std::optional<uint16_t> global;
  // The lambda stores what it polls, so once this assertion has passed, `global` holds a port and
  // may be dereferenced below.
  ASSERT_TRUE(eventually([&] { return (global = port_file(home)).has_value(); })) << app->errors();
  auto tab = (*client)->call("cmd_start_tab_sidecar",
                             json::object{{"tabId", "tab-a"}, {"agentDir", (home.path / "project").string()}});
  // Indexing a Boost.JSON object by a missing key inserts null, so an answer without "ok" fails
  // the comparison instead of throwing.
  ASSERT_EQ(tab["ok"], true) << json::serialize(tab);
  auto session = (*client)->call("cmd_ensure_session_sidecar",
                                 json::object{{"sessionId", "s-1"},
                                              {"workspacePath", (home.path / "project").string()},
                                              {"ownerType", "tab"},
                                              {"ownerId", "t1"}});
  ASSERT_EQ(session["ok"], true) << json::serialize(session) << app->errors();
  sidecars.session_port = static_cast<uint16_t>(session["result"].as_object().at("port").as_int64());
  // The order of this list fixes the order of the pids.
  for (uint16_t port : {*global, static_cast<uint16_t>(tab["result"].as_object().at("port").as_int64()),
                        sidecars.session_port}) {
    int pid = sidecar_pid_on(port, home.path);
    ASSERT_GT(pid, 0) << port;
    sidecars.pids.push_back(pid);
  }
}

TEST(RemoteSignatureApp, only_the_runs_own_authority_signs_and_the_next_run_has_another) {
  TemporaryHome home;
  // Declared after the home and before any app, so it is destroyed after the app objects and
  // before the home.
  ProcessSweep sweep{home.path};
  // Kept outside the block because the second run's authority is compared with it after the first
  // app object is gone.
  std::string first_authority;
  {
    std::unique_ptr<AppProcess> app;
    std::optional<std::optional<BridgeClient>> client;
    Sidecars sidecars;
    ASSERT_NO_FATAL_FAILURE(start_run(home, app, client, sidecars));
    for (int pid : sidecars.pids) {
      auto env = environment_of(pid);
      // The first value found that is not empty becomes the reference for the sidecars after it.
      if (first_authority.empty()) first_authority = env["QUILLOP_REMOTE_AUTHORITY"];
      EXPECT_EQ(env["QUILLOP_REMOTE_AUTHORITY"], first_authority) << "every sidecar of a run shares it";
    }
    // Fatal, because the signatures below are made with this value, and an empty one would also be
    // "found" at position 0 of each log searched at the end.
    ASSERT_EQ(first_authority.size(), 36u);
    EXPECT_NE(first_authority, kInherited);

    uint16_t const port = sidecars.session_port;
    // Sent with each request, the refused ones too, so that the signature is what differs between
    // a 403 and a 200.
    std::string const caller = caller_secret_line(port, home.path);
    auto send = [&](std::string const& method, std::string const& path, std::string const& body,
                    std::optional<std::string> const& signature) {
      std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                            caller + "\r\n";
      // An empty optional leaves the header out altogether, which is a different case from a
      // header with a wrong value.
      if (signature) request += "X-Quillop-Remote-Signature: " + *signature + "\r\n";
      // A POST states its length even for an empty body, while a GET without a body sends neither
      // header. The length counts bytes: "{}" gives 2 and "{ }" gives 3.
      if (!body.empty() || method == "POST")
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      request += "Connection: close\r\n\r\n" + body;
      return exchange_on_loopback(port, request);
    };
    std::string const detail = "/remote/sessions/s-1";
    std::string const stop = "/remote/sessions/s-1/stop";
    // The lambda is mutable because it keeps its own counter: the first call gives 31 zeros and a
    // 1. A fresh nonce per signature matters, or a case could be refused for a repeated nonce
    // instead of the fault it is named after.
    auto nonce = [n = 0]() mutable { return fmt::format("{:032x}", ++n); };
    struct Case {
      char const* name;
      std::string method, path, body;
      std::optional<std::string> signature;
    };
    // Each signed entry differs from a good request in one thing. The path case, for example, is
    // signed for s-2 but sent to s-1, and the body case is signed over "{}" but sends "{ }".
    std::vector<Case> const refused = {
        {"no header", "GET", detail, "", std::nullopt},
        {"a wrong signature", "GET", detail, "", nonce() + "." + std::string(64, '0')},
        {"a changed byte of the path", "GET", detail, "", signature_for(first_authority, nonce(), "GET", "/remote/sessions/s-2", "")},
        {"the method in another case", "POST", stop, "{}", signature_for(first_authority, nonce(), "post", stop, "{}")},
        {"a changed byte of the body", "POST", stop, "{ }", signature_for(first_authority, nonce(), "POST", stop, "{}")},
        {"the inherited authority", "GET", detail, "", signature_for(kInherited, nonce(), "GET", detail, "")},
    };
    for (auto const& c : refused) {
      auto answer = send(c.method, c.path, c.body, c.signature);
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->status, 403u) << c.name;
      EXPECT_EQ(answer->body, kRefusal) << c.name;
    }
    // Kept in a variable because the same value is sent twice. The entries above used nonces 1 to
    // 5, so this one carries 6 and is new to the sidecar.
    auto const good = signature_for(first_authority, nonce(), "GET", detail, "");
    auto accepted = send("GET", detail, "", good);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200u) << accepted->body;
    auto parsed = json::parse(accepted->body);
    EXPECT_EQ(parsed.at("activity").at("status"), "idle");
    // Byte for byte the request that was just answered with 200, so the used nonce alone explains
    // the 403. The accepted request has to come first.
    auto replayed = send("GET", detail, "", good);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->status, 403u);
    // The signature is accepted, hence 200; that there was nothing to stop is told in the body,
    // not by the status.
    auto stopped = send("POST", stop, "{}", signature_for(first_authority, nonce(), "POST", stop, "{}"));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 200u) << stopped->body;
    EXPECT_EQ(json::parse(stopped->body).at("success"), false) << "no turn was running";

    // The authority never reaches the app's own output or its day log.
    EXPECT_EQ(app->stop(), 0);
    // Searched after the stop, so that what the app writes while shutting down is covered too.
    EXPECT_EQ(app->output().find(first_authority), std::string::npos);
    EXPECT_EQ(app->errors().find(first_authority), std::string::npos);
    EXPECT_EQ(day_logs(home).find(first_authority), std::string::npos);
    // The second run uses the same home, so the first run's processes must be gone before its
    // sidecars are looked up.
    ASSERT_TRUE(eventually([&] { return our_processes(home.path).empty(); }));
  }
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  Sidecars sidecars;
  ASSERT_NO_FATAL_FAILURE(start_run(home, app, client, sidecars));
  auto second = environment_of(sidecars.pids.front())["QUILLOP_REMOTE_AUTHORITY"];
  EXPECT_EQ(second.size(), 36u);
  EXPECT_NE(second, first_authority) << "a new run makes a new authority";
  EXPECT_EQ(environment_of(sidecars.pids.back())["QUILLOP_REMOTE_AUTHORITY"], second);
}

}  // namespace
}  // namespace quillop::integration
