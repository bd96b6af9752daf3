#include "quillop_account/purchase.hpp"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quillop_account/authenticated.hpp"
#include "text/case_mapping.hpp"
#include "text/white_space.hpp"

namespace quillop::quillop_account {

namespace wire {

json::Record<WirePlanOption> const& json_record(std::type_identity<WirePlanOption>) {
  static auto const record = json::Record<WirePlanOption>("WirePlanOption")
                                 .required("id", &WirePlanOption::id)
                                 .required("code", &WirePlanOption::code)
                                 .optional("name", &WirePlanOption::name)
                                 .defaulted("price", &WirePlanOption::price)
                                 .optional("priceDisplay", &WirePlanOption::price_display)
                                 .defaulted("amount", &WirePlanOption::amount)
                                 .optional("amountDisplay", &WirePlanOption::amount_display)
                                 .defaulted("listPrice", &WirePlanOption::list_price)
                                 .optional("listPriceDisplay", &WirePlanOption::list_price_display)
                                 .optional("promotionCode", &WirePlanOption::promotion_code)
                                 .optional("promotionEndsAt", &WirePlanOption::promotion_ends_at);
  return record;
}

json::Record<WirePlansResponse> const& json_record(std::type_identity<WirePlansResponse>) {
  static auto const record = json::Record<WirePlansResponse>("WirePlansResponse")
                                 .defaulted("plans", &WirePlansResponse::plans)
                                 .defaulted("channels", &WirePlansResponse::channels);
  return record;
}

json::Record<WireCreateOrderResponse> const& json_record(std::type_identity<WireCreateOrderResponse>) {
  static auto const record = json::Record<WireCreateOrderResponse>("WireCreateOrderResponse")
                                 .optional("orderId", &WireCreateOrderResponse::order_id)
                                 .required("checkoutUrl", &WireCreateOrderResponse::checkout_url)
                                 .defaulted("payKind", &WireCreateOrderResponse::pay_kind)
                                 .optional("qrCode", &WireCreateOrderResponse::qr_code)
                                 .defaulted("planCode", &WireCreateOrderResponse::plan_code)
                                 .optional("amountDisplay", &WireCreateOrderResponse::amount_display)
                                 .optional("listPriceDisplay", &WireCreateOrderResponse::list_price_display);
  return record;
}

}  // namespace wire

json::Record<PurchasablePlan> const& json_record(std::type_identity<PurchasablePlan>) {
  static auto const record = json::Record<PurchasablePlan>("PurchasablePlan")
                                 .required("code", &PurchasablePlan::code)
                                 .optional("name", &PurchasablePlan::name)
                                 .required("priceDisplay", &PurchasablePlan::price_display)
                                 .optional("amountDisplay", &PurchasablePlan::amount_display)
                                 .optional("listPriceDisplay", &PurchasablePlan::list_price_display)
                                 .optional("promotionCode", &PurchasablePlan::promotion_code)
                                 .optional("promotionEndsAt", &PurchasablePlan::promotion_ends_at);
  return record;
}

json::Record<SubscribeResult> const& json_record(std::type_identity<SubscribeResult>) {
  static auto const record = json::Record<SubscribeResult>("SubscribeResult")
                                 .required("checkoutUrl", &SubscribeResult::checkout_url)
                                 .required("payKind", &SubscribeResult::pay_kind)
                                 .optional("qrCode", &SubscribeResult::qr_code)
                                 .required("channel", &SubscribeResult::channel)
                                 .required("planCode", &SubscribeResult::plan_code)
                                 .optional("orderId", &SubscribeResult::order_id)
                                 .optional("amountDisplay", &SubscribeResult::amount_display)
                                 .optional("listPriceDisplay", &SubscribeResult::list_price_display);
  return record;
}

json::Record<OrderStatus> const& json_record(std::type_identity<OrderStatus>) {
  static auto const record = json::Record<OrderStatus>("OrderStatus").required("status", &OrderStatus::status);
  return record;
}

namespace purchase {

namespace {

// 2^128 - 1.
constexpr std::string_view kLargestPrice = "340282366920938463463374607431768211455";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool same_ignoring_ascii_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() && text::to_ascii_lower(left) == text::to_ascii_lower(right);
}

AccountError unavailable(std::string_view message) {
  return AccountError::local(AccountErrorCode::payment_unavailable, message);
}

std::optional<std::string> present(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

SubscribeResult result_of(wire::WireCreateOrderResponse answer, std::string channel, std::string plan_code) {
  return SubscribeResult{.checkout_url = std::move(answer.checkout_url),
                         .pay_kind = std::move(answer.pay_kind),
                         .qr_code = present(std::move(answer.qr_code)),
                         .channel = std::move(channel),
                         .plan_code = std::move(plan_code),
                         .order_id = std::move(answer.order_id),
                         .amount_display = std::move(answer.amount_display),
                         .list_price_display = std::move(answer.list_price_display)};
}

}  // namespace

bool is_purchasable_price(std::optional<std::string> const& price) {
  if (!price) return false;
  std::string_view digits = *price;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (!is_ascii_digit(c)) return false;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits == "0") return false;
  if (digits.size() != kLargestPrice.size()) return digits.size() < kLargestPrice.size();
  return digits <= kLargestPrice;
}

std::expected<std::string, AccountError> resolve_channel(std::vector<std::string> const& offered,
                                                         std::optional<std::string> const& requested) {
  if (offered.empty()) return std::unexpected(unavailable(kNoChannel));
  if (requested) {
    auto const wanted = text::to_ascii_lower(text::trim(*requested));
    if (!wanted.empty())
      for (auto const& entry : offered)
        if (same_ignoring_ascii_case(entry, wanted)) return entry;
  }
  for (std::string_view preferred : {"paddle_checkout", "wechat_native", "alipay_page"})
    for (auto const& entry : offered)
      if (entry == preferred) return entry;
  return offered.front();
}

std::string encode_path_segment(std::string_view text) {
  // "." and ".." are dot segments: the HTTP client removes them from a path before sending it,
  // so an id spelled so would reach another route ("/v1/orders/.." is "/v1/"). Written encoded,
  // they stay one segment of the route they were put in.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<wire::WirePlansResponse, AccountError>> fetch_plans(
    QuillopAccountManager& manager) {
  auto fetching = authenticated<wire::WirePlansResponse>(manager, "GET", "/v1/subscriptions/plans", std::nullopt);
  co_return co_await std::move(fetching);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, AccountError>> payment_channels(
    QuillopAccountManager& manager) {
  auto fetching = fetch_plans(manager);
  auto plans = co_await std::move(fetching);
  if (!plans) co_return std::unexpected(std::move(plans).error());
  co_return std::move(plans->channels);
}

boost::asio::awaitable<std::expected<std::optional<PurchasablePlan>, AccountError>> purchasable_plan(
    QuillopAccountManager& manager) {
  auto fetching = fetch_plans(manager);
  auto plans = co_await std::move(fetching);
  if (!plans) co_return std::unexpected(std::move(plans).error());
  for (auto& plan : plans->plans) {
    if (!is_purchasable_price(plan.price.text)) continue;
    co_return PurchasablePlan{.code = std::move(plan.code),
                              .name = std::move(plan.name),
                              .price_display = plan.price_display.value_or(*plan.price.text),
                              .amount_display = std::move(plan.amount_display),
                              .list_price_display = std::move(plan.list_price_display),
                              .promotion_code = std::move(plan.promotion_code),
                              .promotion_ends_at = std::move(plan.promotion_ends_at)};
  }
  co_return std::optional<PurchasablePlan>();
}

boost::asio::awaitable<std::expected<SubscribeResult, AccountError>> subscribe(QuillopAccountManager& manager,
                                                                               std::optional<std::string> plan_code,
                                                                               std::optional<std::string> channel) {
  // Plan codes are ASCII: full upper-casing would turn a stray "ß" into "SS".
  std::optional<std::string> wanted;
  if (plan_code)
    if (auto trimmed = text::trim(*plan_code); !trimmed.empty()) wanted = text::to_ascii_upper(trimmed);
  auto device = co_await manager.current_device_id();
  if (!device) co_return std::unexpected(std::move(device).error());
  auto fetching = fetch_plans(manager);
  auto plans = co_await std::move(fetching);
  if (!plans) co_return std::unexpected(std::move(plans).error());
  wire::WirePlanOption const* chosen = nullptr;
  for (auto const& plan : plans->plans) {
    if (!is_purchasable_price(plan.price.text)) continue;
    if (wanted && !same_ignoring_ascii_case(plan.code, *wanted)) continue;
    chosen = &plan;
    break;
  }
  if (!chosen) co_return std::unexpected(unavailable(kNoPlan));
  auto resolved = resolve_channel(plans->channels, channel);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  boost::json::object body{{"channel", *resolved}, {"deviceId", *device}, {"planId", chosen->id}};
  auto ordering =
      authenticated<wire::WireCreateOrderResponse>(manager, "POST", "/v1/orders", boost::json::value(std::move(body)));
  auto order = co_await std::move(ordering);
  if (!order) co_return std::unexpected(std::move(order).error());
  auto plan_code_shown = order->plan_code.empty() ? chosen->code : order->plan_code;
  co_return result_of(std::move(*order), std::move(*resolved), std::move(plan_code_shown));
}

boost::asio::awaitable<std::expected<OrderStatus, AccountError>> order_status(QuillopAccountManager& manager,
                                                                             std::string order_id) {
  auto asking = authenticated<boost::json::value>(manager, "GET",
                                                  "/v1/orders/" + encode_path_segment(order_id) + "?confirm=1",
                                                  std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  OrderStatus out;
  if (auto const* object = answer->if_object())
    if (auto const* status = object->if_contains("status"); status && status->is_string())
      out.status = std::string(status->as_string());
  co_return out;
}

boost::asio::awaitable<std::expected<SubscribeResult, AccountError>> buy_token_pack(QuillopAccountManager& manager,
                                                                                    std::string sku_id,
                                                                                    std::optional<std::string> channel) {
  auto const sku = std::string(text::trim(sku_id));
  if (sku.empty()) co_return std::unexpected(unavailable(kNoSku));
  auto device = co_await manager.current_device_id();
  if (!device) co_return std::unexpected(std::move(device).error());
  auto fetching = fetch_plans(manager);
  auto plans = co_await std::move(fetching);
  if (!plans) co_return std::unexpected(std::move(plans).error());
  auto resolved = resolve_channel(plans->channels, channel);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  boost::json::object body{{"channel", *resolved}, {"deviceId", *device}, {"kind", "token_pack"}, {"skuId", sku}};
  auto ordering =
      authenticated<wire::WireCreateOrderResponse>(manager, "POST", "/v1/orders", boost::json::value(std::move(body)));
  auto order = co_await std::move(ordering);
  if (!order) co_return std::unexpected(std::move(order).error());
  auto plan_code = order->plan_code;
  co_return result_of(std::move(*order), std::move(*resolved), std::move(plan_code));
}

}  // namespace purchase
}  // namespace quillop::quillop_account
