#pragma once
// The network diagnosis: five independent checks run at once inside one task (name
// resolution of the product's web site, HTTPS to that site and to the download host, the
// stored proxy, the global sidecar's health route). Each check ends in one row, which is
// logged and handed to `on_item` the moment it ends, so the interface shows rows one by one;
// the answer lists all five in a fixed order once the slowest has ended. A failing check
// never stops the others, and nothing is written or changed.
#include "net/network_probe.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::net {

struct NetworkDiagnosticItem {
  std::string id;                           // "dns", "https", "cdn", "proxy" or "sidecar"
  std::string status;                       // "ok", "error" or "skipped"
  std::optional<std::uint64_t> latency_ms;  // of the check's network work; none before any
  std::string kind;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> url;
  bool operator==(NetworkDiagnosticItem const&) const = default;
};

// All seven keys in order ("id", "status", "latencyMs", "kind", "message", "detail", "url"),
// absent values as null.
boost::json::value to_json(NetworkDiagnosticItem const& item);

NetworkDiagnosticItem network_diag_item(std::string_view id, std::string_view status,
                                        std::optional<std::uint64_t> latency_ms,
                                        std::string_view kind, std::string_view message,
                                        std::optional<std::string> detail,
                                        std::optional<std::string> url);

// What a lookup of the diagnosis host gave: the addresses in the resolver's order, or its
// error text, or nothing within the bound.
struct LookupOutcome {
  enum class Kind { resolved, failed, timed_out } kind = Kind::failed;
  std::vector<std::string> addresses;  // bare addresses, IPv6 without brackets
  std::string error;
};

// The dns row for a lookup that took `latency_ms`.
NetworkDiagnosticItem dns_row(LookupOutcome const& outcome, std::uint64_t latency_ms);

struct DiagnosticsContext {
  ProbeContext probe;
  // "http://127.0.0.1:<port>" of the running global sidecar, or why there is none. Reads the
  // registry only; never starts or wakes a sidecar.
  std::function<std::expected<std::string, std::string>()> global_sidecar_url;
  // Told of each row as its check ends; a failure to pass it on is its own business.
  std::function<void(NetworkDiagnosticItem const&)> on_item;
};

boost::asio::awaitable<NetworkDiagnosticItem> diag_dns(ProbeContext context);
boost::asio::awaitable<NetworkDiagnosticItem> diag_http_reach(ProbeContext context, std::string id,
                                                              std::string url);
boost::asio::awaitable<NetworkDiagnosticItem> diag_proxy(ProbeContext context);
boost::asio::awaitable<NetworkDiagnosticItem> diag_sidecar(
    ProbeContext context,
    std::function<std::expected<std::string, std::string>()> global_sidecar_url);

// The five rows in the order "dns", "https", "cdn", "proxy", "sidecar".
boost::asio::awaitable<std::vector<NetworkDiagnosticItem>> run_network_diagnostics(
    DiagnosticsContext context);

}  // namespace quillop::net
