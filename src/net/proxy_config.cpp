/*
 * Decides from the stored settings whether the Quillop proxy applies to a general or a provider's
 * request, and carries that decision into HTTP client settings or a child process's environment.
 * Each decision starts with a fresh read of the config file, passes the enabled switch and the
 * normalized scope, and yields either the settings or nothing. Nothing means the inherited
 * environment stays in charge, not that proxies are off. Both carriers form the URL with the same
 * function, but a client builder returns a bad configuration as an error, while a subprocess is
 * still prepared, with the proxy variables removed.
 */
#include "net/proxy_config.hpp"

#include "base/try.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "json/tagged.hpp"
#include "log/logger.hpp"
#include "process/spawn.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

namespace quillop::net::proxy_config {

namespace {

using log::LogLevel;

// The members of a scope whose mode is "custom", as they stand in the text. An absent
// generalRequests stays distinct from false, because normalized_proxy_scope treats the two
// differently.
struct CustomScope {
  std::optional<bool> general_requests;
  std::vector<std::string> provider_ids;
};

// The description is a function-local static: built at the first call, and the returned reference
// stays valid afterwards.
json::Record<CustomScope> const& json_record(std::type_identity<CustomScope>) {
  static auto const description = json::Record<CustomScope>("ProxyScopeSettings")
                                      .optional("generalRequests", &CustomScope::general_requests)
                                      .defaulted("providerIds", &CustomScope::provider_ids);
  return description;
}

// The one member of config.json this area reads; every other member is ignored.
struct PartialAppConfig {
  std::optional<ProxySettings> proxy_settings;
};

json::Record<PartialAppConfig> const& json_record(std::type_identity<PartialAppConfig>) {
  static auto const description = json::Record<PartialAppConfig>("PartialAppConfig")
                                      .optional("proxySettings", &PartialAppConfig::proxy_settings);
  return description;
}

// A path as log lines show it: between double quotes, a quote or backslash escaped.
std::string quoted(std::filesystem::path const& path) {
  std::string out = "\"";
  for (char const c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// This program's own value of `name`; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> own_variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  char const* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Earlier entries for the same name go first, so the list holds one entry per name and the last
// call wins. The character after the name must be '=': for NO_PROXY, "NO_PROXY=x" is dropped while
// "NO_PROXY_X=1" stays. Names compare with case, so NO_PROXY and no_proxy are separate entries.
// Without a value the bare name is stored, which is how a removal is written.
void put_change(std::vector<std::string>& changes, std::string_view name,
                std::optional<std::string_view> value) {
  std::erase_if(changes, [&](std::string const& entry) {
    return entry == name ||
           (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=');
  });
  changes.push_back(value ? fmt::format("{}={}", name, *value) : std::string(name));
}

void set_change(std::vector<std::string>& changes, std::string_view name, std::string_view value) {
  put_change(changes, name, value);
}

void remove_change(std::vector<std::string>& changes, std::string_view name) {
  put_change(changes, name, std::nullopt);
}

// Folds A to Z only and ignores the locale; other bytes must match exactly. The size test comes
// first because std::equal is given no end for the second range.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // With "a," the second round starts at 2, equal to the size; substr accepts that position and
  // gives an empty piece, which is skipped. The missing comma then ends the loop.
  while (start <= list.size()) {
    auto const comma = list.find(',', start);
    auto const end = comma == std::string_view::npos ? list.size() : comma;
    auto const entry = text::trim(list.substr(start, end - start));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return entries;
}

// The proxy URL as curl will read it; a URL it cannot take fails here, before any request.
std::expected<void, std::string> check_proxy_url(std::string const& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(std::string("out of memory"));
  // The flag makes curl's parser accept schemes it has no transfer handler for; without it a
  // socks5 URL would be refused here.
  auto const code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Freed before the result is looked at, so both outcomes release the handle; the code and its
  // static message text do not depend on it.
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(code)));
  return {};
}

// The shared steps of the three client builders once their rule has been asked.
std::expected<ClientSettings, std::string> build(ClientSettings builder,
                                                 std::optional<ProxySettings> const& applying,
                                                 std::string const& owner_line,
                                                 std::string_view suffix) {
  // No applicable proxy: the builder goes back untouched, so whatever proxy mode the caller put in
  // it still holds.
  if (!applying) {
    log::unified_log(LogLevel::info,
                     fmt::format("[proxy_config] {} path=inherited{}", owner_line, suffix));
    return builder;
  }
  auto url = get_proxy_url(*applying);
  if (!url) return std::unexpected(std::move(url).error());
  log::unified_log(LogLevel::info,
                   fmt::format("[proxy_config] {} path=quillop-proxy{}", owner_line, suffix));
  if (auto checked = check_proxy_url(*url); !checked)
    return std::unexpected("[proxy_config] Failed to create proxy: " + checked.error());
  builder.proxy = ProxyMode::explicit_url;
  builder.proxy_url = std::move(*url);
  // Replaces any exception list the builder carried, so requests to the local names bypass the
  // proxy just set.
  builder.no_proxy = std::string(localhost_list);
  return builder;
}

// Returns true only when the Quillop proxy was put into the changes. False covers both the
// inherited case and an invalid configuration, which the log lines tell apart.
bool apply(std::vector<std::string>& changes, std::optional<ProxySettings> const& applying,
           std::string const& owner_line, std::string const& invalid_line_prefix,
           std::string_view invalid_line_suffix) {
  if (!applying) {
    log::unified_log(LogLevel::debug, fmt::format("[proxy_config] {} path=inherited", owner_line));
    // The inherited proxy variables are left alone, but the child gets an exception list that
    // includes the local names. Both spellings are set, since programs differ in which one they
    // read.
    auto const no_proxy = inherited_no_proxy_with_localhost();
    set_change(changes, "NO_PROXY", no_proxy);
    set_change(changes, "no_proxy", no_proxy);
    return false;
  }
  auto url = get_proxy_url(*applying);
  if (!url) {
    log::unified_log(LogLevel::error,
                     fmt::format("{}{}{}", invalid_line_prefix, url.error(), invalid_line_suffix));
    // Removing the names keeps the child from silently falling back to an inherited proxy when the
    // configured one cannot be written as a URL.
    for (auto name : proxy_variables) remove_change(changes, name);
    return false;
  }
  log::unified_log(LogLevel::info, fmt::format("[proxy_config] {} path=quillop-proxy", owner_line));
  for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
    set_change(changes, name, *url);
  set_change(changes, "NO_PROXY", localhost_list);
  set_change(changes, "no_proxy", localhost_list);
  // An inherited ALL_PROXY could otherwise still route schemes that the four variables above do
  // not cover.
  remove_change(changes, "ALL_PROXY");
  remove_change(changes, "all_proxy");
  mark_proxy_injected(changes);
  return true;
}

std::string provider_owner(std::string_view provider_id) {
  return fmt::format("owner=provider providerId={}", provider_id);
}

}  // namespace

// Only "enabled" must be present. An object without it fails the whole parse, and
// read_proxy_settings_from_disk then answers as if no proxy were stored. The other members may be
// absent, and get_proxy_url fills in protocol, host and port.
json::Record<ProxySettings> const& json_record(std::type_identity<ProxySettings>) {
  static auto const description = json::Record<ProxySettings>("ProxySettings")
                                      .required("enabled", &ProxySettings::enabled)
                                      .optional("protocol", &ProxySettings::protocol)
                                      .optional("host", &ProxySettings::host)
                                      .optional("port", &ProxySettings::port)
                                      .optional("scope", &ProxySettings::scope);
  return description;
}

// Every failure ends in nothing, so callers cannot tell it from absent settings; the log is the
// only trace. The switch and the scope are not looked at here.
std::optional<ProxySettings> read_proxy_settings_from_disk() {
  auto const home = identity::home_folder();
  if (!home) return std::nullopt;
  auto const path = identity::data_folder_in(*home) / "config.json";
  auto const text = fs::read_file(path);
  if (!text) {
    // A file that does not exist is an ordinary state and stays silent; other read failures are
    // warned about.
    if (!fs::is_missing_file(text.error()))
      log::unified_log(
          LogLevel::warn,
          fmt::format("[proxy_config] Failed to read config file {}: {}. Check file permissions.",
                      quoted(path), text.error().message()));
    return std::nullopt;
  }
  // A leading byte order mark is not JSON, so it is taken off before parsing.
  auto const config = json::from_text<PartialAppConfig>(fs::strip_bom(*text));
  if (!config) {
    log::unified_log(
        LogLevel::error,
        fmt::format(
            "[proxy_config] Invalid JSON in {}: {}. Please check the configuration file format.",
            quoted(path), config.error().render(json::Rendering::with_position)));
    return std::nullopt;
  }
  return config->proxy_settings;
}

// Reduces the stored scope to a form the two rules can test directly. Identifiers are trimmed,
// blanks and repeats dropped, and the first order kept: " a ", "a", "" becomes just "a". In a
// custom result general_requests always has a value.
ProxyScopeSettings normalized_proxy_scope(ProxySettings const& settings) {
  if (!settings.scope || settings.scope->mode == ProxyScopeSettings::Mode::all) return {};
  auto const& scope = *settings.scope;
  std::vector<std::string> ids;
  for (auto const& id : scope.provider_ids) {
    auto const trimmed = text::trim(id);
    if (trimmed.empty() || std::find(ids.begin(), ids.end(), trimmed) != ids.end()) continue;
    ids.emplace_back(trimmed);
  }
  // Only a scope that says nothing at all falls back to all. No identifiers with an explicit
  // generalRequests of false stays custom, and then the proxy applies to nobody.
  if (ids.empty() && !scope.general_requests) {
    log::unified_log(
        LogLevel::warn,
        "[proxy_config] Empty custom proxy scope found; falling back to all providers");
    return {};
  }
  return {.mode = ProxyScopeSettings::Mode::custom,
          .general_requests = scope.general_requests.value_or(true),
          .provider_ids = std::move(ids)};
}

std::expected<std::string, std::string> get_proxy_url(ProxySettings const& settings) {
  std::string const protocol = settings.protocol.value_or(std::string(default_protocol));
  if (protocol != "http" && protocol != "https" && protocol != "socks5")
    return std::unexpected(
        fmt::format("Invalid proxy protocol '{}'. Supported: http, https, socks5", protocol));
  auto const port = settings.port.value_or(default_port);
  if (port == 0)
    return std::unexpected(std::string("Invalid proxy port: 0. Port must be between 1 and 65535"));
  return fmt::format("{}://{}:{}", protocol, settings.host.value_or(std::string(default_host)),
                     port);
}

std::optional<ProxySettings> read_proxy_settings_for_general_requests() {
  auto settings = read_proxy_settings_from_disk();
  if (!settings || !settings->enabled) return std::nullopt;
  auto const scope = normalized_proxy_scope(*settings);
  // After normalization a custom scope always carries a value, true when the file left it out, so
  // the false given here does not decide anything.
  if (scope.mode == ProxyScopeSettings::Mode::all || scope.general_requests.value_or(false))
    return settings;
  return std::nullopt;
}

std::optional<ProxySettings> read_proxy_settings_for_provider(std::string_view provider_id) {
  auto settings = read_proxy_settings_from_disk();
  if (!settings || !settings->enabled) return std::nullopt;
  auto const id = text::trim(provider_id);
  // A blank identifier never gets the proxy, even when the scope is all.
  if (id.empty()) return std::nullopt;
  auto const scope = normalized_proxy_scope(*settings);
  // Both sides are trimmed by now, and the comparison is exact, including case.
  if (scope.mode == ProxyScopeSettings::Mode::all ||
      std::find(scope.provider_ids.begin(), scope.provider_ids.end(), id) !=
          scope.provider_ids.end())
    return settings;
  return std::nullopt;
}

std::expected<ClientSettings, std::string> build_client_with_proxy(ClientSettings builder) {
  return build(std::move(builder), read_proxy_settings_for_general_requests(), "owner=general", "");
}

std::expected<ClientSettings, std::string> build_client_with_proxy_for_provider(
    ClientSettings builder, std::string_view provider_id) {
  return build(std::move(builder), read_proxy_settings_for_provider(provider_id),
               provider_owner(provider_id), "");
}

// Follows the same rule and steps as the builder above; only the log line's suffix differs.
std::expected<ClientSettings, std::string> build_blocking_client_with_proxy_for_provider(
    ClientSettings builder, std::string_view provider_id) {
  return build(std::move(builder), read_proxy_settings_for_provider(provider_id),
               provider_owner(provider_id), " blocking=true");
}

// The changes are added to the caller's list, replacing entries there for the same names; the list
// is not applied to this process.
bool apply_to_subprocess(std::vector<std::string>& environment_changes) {
  return apply(
      environment_changes, read_proxy_settings_for_general_requests(), "owner=general",
      "[proxy_config] Invalid proxy configuration: ",
      ". Please check Settings > General > Network Proxy. Subprocess will start without proxy.");
}

bool apply_to_subprocess(process::SpawnOptions& options) {
  return apply_to_subprocess(options.extra_environment);
}

bool apply_to_subprocess_for_provider(std::vector<std::string>& environment_changes,
                                      std::string_view provider_id) {
  return apply(
      environment_changes, read_proxy_settings_for_provider(provider_id),
      provider_owner(provider_id),
      fmt::format("[proxy_config] Invalid proxy configuration for provider {}: ", provider_id),
      ". Provider subprocess will start without Quillop proxy.");
}

bool apply_to_subprocess_for_provider(process::SpawnOptions& options,
                                      std::string_view provider_id) {
  return apply_to_subprocess_for_provider(options.extra_environment, provider_id);
}

// Leaves the child a flag and the proxy values this program itself was started with. Those come
// from the process environment, not from the list, so it does not matter that apply has already
// overwritten the same names there.
void mark_proxy_injected(std::vector<std::string>& environment_changes) {
  set_change(environment_changes, "QUILLOP_PROXY_INJECTED", "1");
  set_change(environment_changes, "QUILLOP_PROXY_INHERITED_ENV_JSON", inherited_proxy_env_json());
}

// Variables that are unset or not valid UTF-8 are left out, while a set but empty one appears as
// "". With none set the result is "{}".
std::string inherited_proxy_env_json() {
  // std::map orders its keys bytewise: upper-case names before lower-case ones.
  std::map<std::string, std::string> set;
  for (auto name : proxy_variables)
    if (auto value = own_variable(name)) set.emplace(name, std::move(*value));
  std::string out = "{";
  for (auto const& [name, value] : set) {
    // The opening brace is one character, so a longer text means a member was already written.
    if (out.size() > 1) out += ',';
    out += json::serialize(boost::json::value(name));
    out += ':';
    out += json::serialize(boost::json::value(value));
  }
  out += '}';
  return out;
}

std::string inherited_no_proxy_with_localhost() {
  auto value = own_variable("no_proxy");
  // The upper-case name is asked only when the lower-case one is unset or unreadable. An empty
  // no_proxy therefore still hides NO_PROXY and leads to the local list alone.
  if (!value) value = own_variable("NO_PROXY");
  if (!value) return std::string(localhost_list);
  auto const trimmed = text::trim(*value);
  if (trimmed.empty()) return std::string(localhost_list);
  // A lone asterisk exempts every host. Curl gives it that meaning only when it is the whole
  // value, so appending names would lose it.
  if (trimmed == "*") return "*";
  auto entries = split_list(trimmed);
  // Inherited entries keep their order and spelling, and only missing local ones are appended. An
  // inherited "LOCALHOST" satisfies a local entry "localhost", so no second copy is added.
  for (auto const& local : split_list(localhost_list)) {
    bool const present = std::any_of(entries.begin(), entries.end(), [&](std::string const& entry) {
      return ascii_equal_ignoring_case(entry, local);
    });
    if (!present) entries.push_back(local);
  }
  std::string out;
  for (auto const& entry : entries) {
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

}  // namespace quillop::net::proxy_config

namespace quillop::json {

namespace {

using net::proxy_config::CustomScope;
using net::proxy_config::ProxyScopeSettings;

// The order matters: read takes position 0 as "all" and anything else as custom.
constexpr std::array<std::string_view, 2> scope_tags = {"all", "custom"};
constexpr TagDescription scope_tag{
    .key = "mode", .names = scope_tags.data(), .count = scope_tags.size()};

}  // namespace

// Reads the mode first, then the remaining members according to it. For "all" those members are
// not kept, so the result is the plain default scope. For "custom" they go through CustomScope,
// where a missing providerIds becomes an empty list; trimming and the fallback are left to
// normalized_proxy_scope.
Result<void> Codec<ProxyScopeSettings>::read(Decoder& in, ProxyScopeSettings& out) {
  QUILLOP_TRY(auto form,
              in.begin_container(Accept::object, "internally tagged enum ProxyScopeSettings"));
  QUILLOP_TRY(auto rest, read_tagged_rest(in, form, scope_tag));
  if (rest.tag == 0) {
    out = ProxyScopeSettings{};
    return in.end_container();
  }
  CustomScope custom;
  if (auto read = read_variant(rest, custom); !read)
    return std::unexpected(in.fail_container(std::move(read).error()));
  out = ProxyScopeSettings{.mode = ProxyScopeSettings::Mode::custom,
                           .general_requests = custom.general_requests,
                           .provider_ids = std::move(custom.provider_ids)};
  return in.end_container();
}

// Mode "all" writes nothing but the mode. For custom, generalRequests is left out when it has no
// value, so absent reads back as absent, while providerIds is written even when empty.
void Codec<ProxyScopeSettings>::write(Encoder& out, ProxyScopeSettings const& value) {
  out.begin_object();
  out.key("mode");
  out.string(value.mode == ProxyScopeSettings::Mode::all ? "all" : "custom");
  if (value.mode == ProxyScopeSettings::Mode::custom) {
    if (value.general_requests) {
      out.key("generalRequests");
      out.boolean(*value.general_requests);
    }
    out.key("providerIds");
    out.begin_array();
    for (auto const& id : value.provider_ids) out.string(id);
    out.end_array();
  }
  out.end_object();
}

}  // namespace quillop::json
