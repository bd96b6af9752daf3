#pragma once
// The user's proxy: its settings as the interface stores them in `config.json` ("proxySettings"),
// the rules that decide whether one request or child uses it, the clients built from them and
// the proxy environment of child processes.
//
// Nothing is cached: every call reads `config.json` afresh, so a change reaches the next client
// built or child started without any notice; clients already built keep their proxy. The file
// is read without the configuration lock (its writers replace it by a rename), from the data
// folder in the home folder only.
//
// Thread-safety: no state, no lock; any thread or task may call any of these at any time.
#include "json/record.hpp"
#include "net/http_client.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::process {
struct SpawnOptions;
}  // namespace quillop::process

namespace quillop::net::proxy_config {

// Which traffic uses the proxy. For `custom`, `general_requests` absent means "not stated".
struct ProxyScopeSettings {
  enum class Mode { all, custom };
  Mode mode = Mode::all;
  std::optional<bool> general_requests{};
  std::vector<std::string> provider_ids{};

  friend bool operator==(ProxyScopeSettings const&, ProxyScopeSettings const&) = default;
};

struct ProxySettings {
  bool enabled = false;
  std::optional<std::string> protocol{};
  std::optional<std::string> host{};
  std::optional<std::uint16_t> port{};
  std::optional<ProxyScopeSettings> scope{};
};

json::Record<ProxySettings> const& json_record(std::type_identity<ProxySettings>);

inline constexpr std::string_view default_protocol = "http";
inline constexpr std::string_view default_host = "127.0.0.1";
inline constexpr std::uint16_t default_port = 7890;

// The hosts that never go through a proxy, for clients and for child processes alike.
inline constexpr std::string_view localhost_list =
    "localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]";

// The proxy variables, in the order they are read and removed.
inline constexpr std::string_view proxy_variables[] = {"HTTP_PROXY",  "HTTPS_PROXY", "http_proxy",
                                                       "https_proxy", "ALL_PROXY",   "all_proxy",
                                                       "NO_PROXY",    "no_proxy"};

// The stored settings, or none: no home folder, no file, no "proxySettings" (or null), or a
// file that cannot be read (WARN) or does not read as the settings (ERROR).
std::optional<ProxySettings> read_proxy_settings_from_disk();

// The scope every rule uses: all, or custom with trimmed, unique, non-empty provider ids and
// `general_requests` always stated. A custom scope that names nothing falls back to all, with
// a WARN line each time.
ProxyScopeSettings normalized_proxy_scope(ProxySettings const& settings);

// "<protocol>://<host>:<port>" with the defaults; fails on a protocol other than http, https,
// socks5 (as written, case-sensitive) and on port 0. Looks neither at "enabled" nor the scope.
std::expected<std::string, std::string> get_proxy_url(ProxySettings const& settings);

// The stored settings when the proxy applies to general requests, else none.
std::optional<ProxySettings> read_proxy_settings_for_general_requests();
// The stored settings when the proxy applies to `provider_id` (trimmed; a blank id never does).
std::optional<ProxySettings> read_proxy_settings_for_provider(std::string_view provider_id);

// `builder` (the caller's time-out) with the user's proxy for general requests when the rule
// applies (the localhost list exempt), else unchanged: the inherited proxy discovery. Fails
// with the proxy URL's error or "[proxy_config] Failed to create proxy: <error>".
std::expected<ClientSettings, std::string> build_client_with_proxy(ClientSettings builder);
// The same with the rule for one provider.
std::expected<ClientSettings, std::string> build_client_with_proxy_for_provider(
    ClientSettings builder, std::string_view provider_id);
// The same for a client used from a plain thread (`runtime::Runtime::block_on` over the
// shared client); only its log lines differ.
std::expected<ClientSettings, std::string> build_blocking_client_with_proxy_for_provider(
    ClientSettings builder, std::string_view provider_id);

// Child processes. `environment_changes` is a child's list of changes over the program's own
// environment: "KEY=value" sets, a bare "KEY" removes (see `process::child_environment`).
// Answers true when the user's proxy was put in place.
bool apply_to_subprocess(std::vector<std::string>& environment_changes);
bool apply_to_subprocess(process::SpawnOptions& options);
bool apply_to_subprocess_for_provider(std::vector<std::string>& environment_changes,
                                      std::string_view provider_id);
bool apply_to_subprocess_for_provider(process::SpawnOptions& options, std::string_view provider_id);
// Sets QUILLOP_PROXY_INJECTED=1 and QUILLOP_PROXY_INHERITED_ENV_JSON.
void mark_proxy_injected(std::vector<std::string>& environment_changes);
// The proxy variables this program was started with, as compact JSON keyed in byte order;
// "{}" when none is set.
std::string inherited_proxy_env_json();
// This program's no_proxy (else NO_PROXY) list with the localhost list merged in; "*" stays.
std::string inherited_no_proxy_with_localhost();

}  // namespace quillop::net::proxy_config

namespace quillop::json {

// The scope is tagged by "mode" ("all" or "custom", case-sensitive), the tag anywhere; a
// custom scope is written with "generalRequests" only when stated and "providerIds" always.
template <>
struct Codec<net::proxy_config::ProxyScopeSettings> {
  static Result<void> read(Decoder& in, net::proxy_config::ProxyScopeSettings& out);
  static void write(Encoder& out, net::proxy_config::ProxyScopeSettings const& value);
};

}  // namespace quillop::json
