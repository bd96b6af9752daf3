#pragma once

// The managed runtime's sign-in and sign-out, and the one owner of the background sign-in.
//
// A background sign-in starts the tool's login command and answers once the tool has shown
// its sign-in URL (or has ended, or the start wait has passed); the interface then polls the
// state. Its two pipe readers and its watcher are tasks on the application's runtime: the
// readers collect the output (bounded) and find the URL, the watcher waits for the tool's
// exit on its pidfd or for the sign-in time limit on the service's clock, whichever comes
// first, and judges the attempt by the sign-in check. One mutex guards the state; it is never
// held across a run, a wait or a store. A second start while one runs joins it.
//
// The blocking sign-in and the sign-out run the tool to its end on the caller's (blocking)
// thread. Every flow stores the sign-in state through `persist_status`.
//
// `stop` ends a running background sign-in: the tool's whole group is killed and the tasks
// are aborted; the application calls it on every exit path.
//
// Thread-safety: every member may be called from any thread. The blocking members block:
// call them on the blocking pool. Requires: `runtime` and `clock` outlive the service and its
// tasks (the application's root owns all three).

#include "json/record.hpp"
#include "managed_codex/records.hpp"
#include "managed_codex/runner.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::managed_codex {

// The interface's view of the background sign-in; the output itself is never shown.
struct ManagedCodexLoginState {
  std::string status = "idle";
  std::optional<std::string> loginUrl{};
  std::optional<std::string> startedAt{};
  std::optional<std::string> error{};
  friend bool operator==(ManagedCodexLoginState const&, ManagedCodexLoginState const&) = default;
};
quillop::json::Record<ManagedCodexLoginState> const& json_record(std::type_identity<ManagedCodexLoginState>);

inline constexpr std::string_view kNotUsableText = "A verified Managed Codex runtime must be available before login";
inline constexpr std::string_view kLoginCancelledText = "登录已取消，可以重新发起登录。";
inline constexpr std::string_view kLoginTimedOutText = "登录超时，请重新发起 Codex 登录。";

// The first "https://" URL of `text` (only when there is none, the first "http://"), up to
// white space, a quote, ")", "<", ">", "]" or "}", with ",.:;" trimmed from both ends; nothing
// when what is left does not begin with "http://" or "https://".
std::optional<std::string> extract_first_http_url(std::string_view text);

class ManagedCodexService {
 public:
  ManagedCodexService(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings,
                      process::Timings process_timings = {});
  ~ManagedCodexService();
  ManagedCodexService(ManagedCodexService const&) = delete;
  ManagedCodexService& operator=(ManagedCodexService const&) = delete;

  RunContext run_context() const;

  // The status view, computed and stored.
  std::expected<ManagedCodexStatus, std::string> status();

  // Starts (or joins) the background sign-in and answers its state after the start wait.
  // Errors: `kNotUsableText` (the state untouched), the command's build text, or
  // "[managed-codex] Failed to spawn codex login: <system text>".
  std::expected<ManagedCodexLoginState, std::string> login_start();
  ManagedCodexLoginState login_status() const;

  // The sign-in run to its end (the sign-in time limit); the status view on exit 0.
  std::expected<ManagedCodexStatus, std::string> login_blocking();

  // Signs out (the tool's sign-out when the runtime is usable; the credentials file removed
  // either way) and answers the status view with "logged-out".
  std::expected<ManagedCodexStatus, std::string> logout();

  // Kills a running background sign-in's group and aborts its tasks; later starts are
  // refused with "the application is quitting". Idempotent.
  void stop();

  // Feeds one chunk of sign-in output as a reader does (tests drive the URL rules with it).
  void append_login_output(std::string_view chunk);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillop::managed_codex
