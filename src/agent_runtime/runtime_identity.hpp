#pragma once
// Which agent runtime a session or a session sidecar runs on, where that is recorded, and
// the check that keeps a sidecar started on one runtime from serving a session that expects
// another.
//
// The identity of a session comes from the sidecars' session list (`sessions.json`), the
// identity of a workspace's agent from `config.json`, both in the data folder of the home
// directory that the environment names at the time of the call (tests point HOME at a
// scratch folder). The files are read without the configuration lock, a leading byte-order
// mark is skipped, and a missing home folder, a missing or unreadable file, invalid JSON or
// a wrong shape all mean "no identity"; these readers never log.
//
// Every function is a plain function without shared state and may run on any thread; the
// file readers block on file I/O (keep them on the blocking pool in asynchronous code).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace quillop::agent_runtime::runtime_identity {

inline constexpr std::string_view kBuiltinRuntime = "builtin";
inline constexpr std::string_view kManagedProviderSource = "managed-provider";
inline constexpr std::string_view kSystemCliSource = "system-cli";

// The runtime of a session or sidecar. Invariants: `runtime` is never empty; the source is
// absent exactly for "builtin", else "managed-provider" (then the runtime is "codex") or
// "system-cli". Only `make` builds one.
class RuntimeIdentity {
 public:
  // 1. source exactly "managed-provider": "codex" with that source, whatever the runtime;
  // 2. else runtime (absent or empty: "builtin"); "builtin" has no source;
  // 3. any other runtime gets "system-cli", whatever other source was passed.
  static RuntimeIdentity make(std::optional<std::string> runtime,
                              std::optional<std::string> source);

  std::string const& runtime() const { return runtime_; }
  std::optional<std::string> const& runtime_source() const { return runtime_source_; }
  bool is_builtin() const { return runtime_ == kBuiltinRuntime; }

  friend bool operator==(RuntimeIdentity const&, RuntimeIdentity const&) = default;

 private:
  RuntimeIdentity(std::string runtime, std::optional<std::string> source)
      : runtime_(std::move(runtime)), runtime_source_(std::move(source)) {}
  std::string runtime_;
  std::optional<std::string> runtime_source_;
};

// The one label of a runtime and its source used in log lines, timing records and the drift
// check: "builtin" for an absent, empty or "builtin" runtime; else "managed-provider" when the
// source is exactly that; else "system-cli".
std::string_view source_label(std::optional<std::string_view> runtime,
                              std::optional<std::string_view> source);
std::string_view source_label(RuntimeIdentity const& identity);

// "codex" when the configuration's `defaultRuntime` is exactly "codex"; otherwise nothing.
std::optional<std::string> default_runtime_from_cfg(boost::json::value const& config);

// Whether the managed runtime may be used: the dev gate is true, the install is usable, the
// provider "codex-sub" is not disabled, and its sign-in is valid with an accepted method.
bool managed_codex_provider_ready(boost::json::value const& config);

// The identity configured for the agent of `workspace` in a parsed configuration (the rules
// of `resolve_agent_runtime_identity_from_config`, without the file).
std::optional<RuntimeIdentity> agent_runtime_identity_in(boost::json::value const& config,
                                                         std::string_view workspace);

// The identity recorded for `session_id` in a parsed session list: the first entry with that
// exact id gives `make(runtime, runtimeSource)` (each only when it is text).
std::optional<RuntimeIdentity> session_runtime_identity_in(boost::json::value const& sessions,
                                                           std::string_view session_id);

// `workspace` is the folder as bytes (invalid UTF-8 is replaced before the comparison, which
// uses the normalised workspace identity on both sides). Reads `config.json`.
std::optional<RuntimeIdentity> resolve_agent_runtime_identity_from_config(
    std::string_view workspace);
// The runtime of the identity above, without its source.
std::optional<std::string> resolve_agent_runtime_from_config(std::string_view workspace);

// Reads `sessions.json`; nothing when the session is not listed.
std::optional<RuntimeIdentity> resolve_session_runtime_identity_full(std::string_view session_id);

// The drift check before a running sidecar is handed out: passes when the recorded runtime
// ("builtin" when absent or empty) equals the expected one byte for byte and the two source
// labels agree. Otherwise logs "[sidecar][runtime-drift-on-reuse] <text> — rejecting reuse"
// at error level and answers the text
// "session=… site=… sidecar_runtime=… sidecar_runtime_source=… expected_runtime=…
// expected_runtime_source=…".
std::expected<void, std::string> validate_sidecar_runtime_invariant(
    std::string_view session_id, RuntimeIdentity const& expected,
    std::optional<std::string_view> sidecar_runtime,
    std::optional<std::string_view> sidecar_runtime_source, std::string_view site);

}  // namespace quillop::agent_runtime::runtime_identity
