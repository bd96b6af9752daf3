#pragma once

// Membership plans and orders. The plan list names the plans and the payment channels the
// service offers; the interface is offered the first purchasable plan, an order is posted for
// a plan (or, by the relay, for a token pack) through a chosen channel, and an order's status
// is asked for once per call. Payment happens outside the program: an order answers a
// checkout URL and maybe QR-code content, handed to the interface unchanged. Nothing is
// stored or cached: every operation asks the service afresh, inside the manager's
// authenticated call (once more after a forced refresh on an expired session).
//
// Thread-safety: the operations may run at once from any task; they keep no state.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "quillop_account/types.hpp"
#include "quillop_account/wire.hpp"

namespace quillop::quillop_account {

class QuillopAccountManager;

namespace wire {

struct WirePlanOption {
  std::string id;
  std::string code;
  std::optional<std::string> name{};
  FlexibleString price{};
  std::optional<std::string> price_display{};
  FlexibleString amount{};
  std::optional<std::string> amount_display{};
  FlexibleString list_price{};
  std::optional<std::string> list_price_display{};
  std::optional<std::string> promotion_code{};
  std::optional<std::string> promotion_ends_at{};
};
json::Record<WirePlanOption> const& json_record(std::type_identity<WirePlanOption>);

// Absent lists are empty; null fails.
struct WirePlansResponse {
  std::vector<WirePlanOption> plans{};
  std::vector<std::string> channels{};
};
json::Record<WirePlansResponse> const& json_record(std::type_identity<WirePlansResponse>);

struct WireCreateOrderResponse {
  std::optional<std::string> order_id{};
  std::string checkout_url;
  std::string pay_kind{};
  std::optional<std::string> qr_code{};
  std::string plan_code{};
  std::optional<std::string> amount_display{};
  std::optional<std::string> list_price_display{};
};
json::Record<WireCreateOrderResponse> const& json_record(std::type_identity<WireCreateOrderResponse>);

}  // namespace wire

struct PurchasablePlan {
  std::string code;
  std::optional<std::string> name{};
  std::string price_display;  // the plan's, else its price text
  std::optional<std::string> amount_display{};
  std::optional<std::string> list_price_display{};
  std::optional<std::string> promotion_code{};
  std::optional<std::string> promotion_ends_at{};
};
json::Record<PurchasablePlan> const& json_record(std::type_identity<PurchasablePlan>);

struct SubscribeResult {
  std::string checkout_url;
  std::string pay_kind;
  std::optional<std::string> qr_code{};  // left out when the answer's is absent or empty
  std::string channel;
  std::string plan_code;
  std::optional<std::string> order_id{};
  std::optional<std::string> amount_display{};
  std::optional<std::string> list_price_display{};
};
json::Record<SubscribeResult> const& json_record(std::type_identity<SubscribeResult>);

struct OrderStatus {
  std::string status;
};
json::Record<OrderStatus> const& json_record(std::type_identity<OrderStatus>);

namespace purchase {

inline constexpr std::string_view kNoPlan = "没有可购买的会员套餐，或该套餐尚未开通";
inline constexpr std::string_view kNoChannel = "服务端未开通任何在线支付通道，请联系客服";
inline constexpr std::string_view kNoSku = "缺少要购买的 Token 包";

// A positive whole number: one optional "+", then ASCII digits only (leading zeros allowed),
// from 1 to 2^128 - 1. Compared as digit strings, so no figure is ever converted.
bool is_purchasable_price(std::optional<std::string> const& price);

// The requested channel (trimmed, ASCII letters folded) among `offered` as the service wrote
// it; without a match: "paddle_checkout", "wechat_native", "alipay_page", else the first
// offered. `payment_unavailable` with `kNoChannel` when nothing is offered.
std::expected<std::string, AccountError> resolve_channel(std::vector<std::string> const& offered,
                                                         std::optional<std::string> const& requested);

// `text` as one path segment: every byte outside the unreserved characters of RFC 3986
// (letters, digits, "-", ".", "_", "~") as %XX with upper-case digits, and the dots of a
// segment that is "." or ".." alone as well (a dot segment would leave the route).
std::string encode_path_segment(std::string_view text);

// GET "/v1/subscriptions/plans" read as `WirePlansResponse`.
boost::asio::awaitable<std::expected<wire::WirePlansResponse, AccountError>> fetch_plans(
    QuillopAccountManager& manager);

// The plan list's channels, in its order, duplicates and empty entries kept.
boost::asio::awaitable<std::expected<std::vector<std::string>, AccountError>> payment_channels(
    QuillopAccountManager& manager);

// The first purchasable plan in list order; none when there is none.
boost::asio::awaitable<std::expected<std::optional<PurchasablePlan>, AccountError>> purchasable_plan(
    QuillopAccountManager& manager);

// The first purchasable plan (with a code: the first whose code matches it, trimmed and
// upper-cased, ASCII letters folded), the resolved channel, then POST "/v1/orders"
// {"channel","deviceId","planId"}. `payment_unavailable` `kNoPlan` before any channel is
// resolved when nothing is chosen; the channel's error before any order.
boost::asio::awaitable<std::expected<SubscribeResult, AccountError>> subscribe(
    QuillopAccountManager& manager, std::optional<std::string> plan_code, std::optional<std::string> channel);

// GET "/v1/orders/{id}?confirm=1", the id one encoded path segment; the answer's "status"
// when it is a string, else empty. Asks once.
boost::asio::awaitable<std::expected<OrderStatus, AccountError>> order_status(QuillopAccountManager& manager,
                                                                             std::string order_id);

// A token pack: the sku trimmed (blank: `payment_unavailable` `kNoSku`, nothing sent), the
// device id, the plan list's channels resolved, then POST "/v1/orders"
// {"channel","deviceId","kind":"token_pack","skuId"}; `planCode` is the answer's (possibly
// empty).
boost::asio::awaitable<std::expected<SubscribeResult, AccountError>> buy_token_pack(
    QuillopAccountManager& manager, std::string sku_id, std::optional<std::string> channel);

}  // namespace purchase
}  // namespace quillop::quillop_account
