/*
 * Checks how prices, plans and channels become orders, and how the order status, trial, catalog
 * and feedback calls behave, against a scripted fake account service. The table tests call
 * functions directly. The PurchaseTest cases sign in, collect answers in a JSON script, hand it to
 * the fake with apply(), drive an operation to its end with run(), then check both its result and
 * the request the fake recorded. Changes to script_ reach the fake only through apply(). The
 * request log keeps growing within a test, even across new scripts, so later checks read its last
 * entry or expect a running total.
 */
#include "quillop_account/purchase.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "framework/command_args.hpp"
#include "quillop_account/feedback.hpp"
#include "quillop_account/relay_api.hpp"

namespace quillop::quillop_account {
namespace {

using boost::json::array;
using boost::json::object;
using test_support::FakeAccountService;

// One canned answer in the shape the routes table takes. The status defaults to 200, so only a
// refusal has to name one.
object purchase_answer(boost::json::value body, int status = 200) { return object{{"status", status}, {"body", body}}; }

// A complete script with a single route, given straight to fake_.script, so script_ is not
// involved. The route key is method and path without the query: "GET /v1/orders/o%2F1%3Fx" answers
// a request whose recorded path also ends in "?confirm=1".
object one_route(std::string const& route, boost::json::array answers) {
  return object{{"routes", object{{route, std::move(answers)}}}};
}

// The limit is exclusive: 2^128 itself is refused. Counting digits cannot decide it, since 2^128 -
// 1 has 39 digits just like the refused row of nines, while the same number with a leading zero
// has 40 characters and passes. One plus sign is accepted, but zero is refused whether written
// "0", "000" or "+0".
TEST(Purchase, a_price_is_purchasable_only_as_a_positive_whole_number_up_to_two_to_the_128) {
  struct Case {
    std::optional<std::string> price;
    bool purchasable;
  };
  Case const cases[] = {
      {"012", true},
      {"+7", true},
      {"1", true},
      {"0001", true},
      {"340282366920938463463374607431768211455", true},   // 2^128 - 1
      {"0340282366920938463463374607431768211455", true},  // the same with a leading zero
      {"340282366920938463463374607431768211456", false},  // 2^128
      {"999999999999999999999999999999999999999", false},  // 39 digits above the limit
      {std::string(40, '1'), false},
      {"000", false},
      {"0", false},
      {"+0", false},
      {"+", false},
      {"-", false},
      {"-5", false},
      {"++5", false},
      {"19.90", false},
      {"", false},
      {" 5", false},
      {"1 0", false},
      {"5a", false},
      {"１２", false},  // full-width digits are not ASCII digits
      {std::nullopt, false},
  };
  // The price is printed with a failure because true against false alone would not tell which row
  // broke.
  for (auto const& c : cases)
    EXPECT_EQ(purchase::is_purchasable_price(c.price), c.purchasable) << c.price.value_or("(none)");
}

// A request is trimmed, compared without regard to ASCII case, and answered in the offered
// spelling: "alipay_page" yields "Alipay_Page". If it is absent, blank or not offered, the
// defaults are tried in the order paddle_checkout, wechat_native, alipay_page, and after them the
// first channel offered. The defaults need an exact match, so "Paddle_Checkout" is passed over in
// favour of "alipay_page".
TEST(Purchase, the_channel_is_the_requested_one_as_offered_else_the_preferred_default) {
  using Offered = std::vector<std::string>;
  struct Case {
    std::string name;
    Offered offered;
    std::optional<std::string> requested;
    std::string chosen;
  };
  Case const cases[] = {
      {"mixed case with blanks", {"alipay_page", "wechat_native"}, "  WeChat_Native ", "wechat_native"},
      {"as the service wrote it", {"Alipay_Page"}, "alipay_page", "Alipay_Page"},
      {"no request", {"alipay_page", "wechat_native", "paddle_checkout"}, std::nullopt, "paddle_checkout"},
      {"a blank request", {"alipay_page", "wechat_native"}, "   ", "wechat_native"},
      {"not offered", {"alipay_page", "wechat_native", "paddle_checkout"}, "stripe", "paddle_checkout"},
      {"the default is case-sensitive", {"Paddle_Checkout", "alipay_page"}, std::nullopt, "alipay_page"},
      {"none known", {"x_pay", "y_pay"}, std::nullopt, "x_pay"},
      {"a non-ASCII letter is not folded", {"stripé"}, "STRIPÉ", "stripé"},
  };
  for (auto const& c : cases) {
    auto const chosen = purchase::resolve_channel(c.offered, c.requested);
    // ASSERT rather than EXPECT, because the next line dereferences the result and may run only
    // when it holds a value.
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(*chosen, c.chosen) << c.name;
  }
  // With nothing offered, a requested channel is not taken on trust, even one that is among the
  // defaults: the answer is an error. Comparing the whole error pins its code and its message
  // together.
  auto const none = purchase::resolve_channel({}, "wechat_native");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AccountError::local(AccountErrorCode::payment_unavailable, purchase::kNoChannel));
}

// ASCII letters, digits and "-._~" pass unchanged; each other byte becomes a percent sign and two
// upper-case hex digits. The work is done on UTF-8 bytes, so "中" gives three groups. A literal "%"
// becomes "%25", which means that encoding a text twice changes it twice: the function must be
// applied once per id.
TEST(Purchase, an_order_id_is_one_path_segment) {
  EXPECT_EQ(purchase::encode_path_segment("o/1?x"), "o%2F1%3Fx");
  EXPECT_EQ(purchase::encode_path_segment("ord_1-A.b~9"), "ord_1-A.b~9");
  EXPECT_EQ(purchase::encode_path_segment("a b#c%"), "a%20b%23c%25");
  EXPECT_EQ(purchase::encode_path_segment("中"), "%E4%B8%AD");
  EXPECT_EQ(purchase::encode_path_segment(""), "");
  // A segment of "." or ".." alone is a dot segment, removed from the path before it is sent:
  // its dots are written encoded. Dots beside anything else stay as they are.
  EXPECT_EQ(purchase::encode_path_segment("."), "%2E");
  EXPECT_EQ(purchase::encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(purchase::encode_path_segment("..."), "...");
  EXPECT_EQ(purchase::encode_path_segment(".a."), ".a.");
}

// Builds one script step by step. script_ keeps its keys from one apply() to the next, so a test
// can change its plans without losing its routes, but a key meant for one step has to be erased by
// hand.
class PurchaseTest : public AccountFixture {
 protected:
  // GoogleTest makes a new fixture object for each test and calls this before the body, so script_
  // starts empty and the account is already signed in.
  void SetUp() override { sign_in(); }

  // Replaces the former value as a whole and merges nothing: after plans(object{{"channels",
  // array{}}}) the earlier "plans" list is gone too.
  void plans(boost::json::value list) { script_.insert_or_assign("plans", std::move(list)); }
  void route(std::string const& key, boost::json::array answers) {
    // The table has to exist first: operator[] inserts null for a new key, and as_object() needs
    // an object there. Routes added earlier stay; the answers of the same key are replaced.
    if (!script_.contains("routes")) script_["routes"] = object{};
    script_["routes"].as_object()[key] = std::move(answers);
  }
  void apply() { fake_.script(script_); }

  object script_;
};

// A null price leaves the key out altogether, so such a plan has no price field at all. The price
// is a JSON value so that a test can send the number 500 as well as the text "900".
object plan(std::string id, std::string code, boost::json::value price) {
  object out{{"id", id}, {"code", code}};
  if (!price.is_null()) out["price"] = price;
  return out;
}

// List order decides, not the amount: the plan without a price and the one at "0" are skipped, PRO
// at 500 is taken, and MAX is never reached. The channel goes by preference instead, so
// wechat_native wins although alipay_page stands first.
TEST_F(PurchaseTest, plans_choose_the_first_purchasable_and_the_order_body_is_exact) {
  plans(object{{"plans", array{plan("p-none", "NONE", nullptr), plan("p-zero", "ZERO", "0"),
                               plan("p-pro", "PRO", 500), plan("p-max", "MAX", "900")}},
               {"channels", array{"alipay_page", "wechat_native"}}});
  apply();
  auto const shown = run(purchase::purchasable_plan(*manager()));
  ASSERT_TRUE(shown);
  // Two levels are checked: the line above asks whether the call succeeded, this one whether a
  // plan was found. A list with nothing purchasable is a success that holds no plan.
  ASSERT_TRUE(*shown);
  EXPECT_EQ(json::to_text(**shown), R"({"code":"PRO","priceDisplay":"500"})");

  auto const ordered = run(purchase::subscribe(*manager(), std::nullopt, std::nullopt));
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // success.
  ASSERT_TRUE(ordered) << ordered.error().message;
  auto const orders = fake_.requests_to("POST /v1/orders");
  ASSERT_EQ(orders.size(), 1u);
  // Compared as raw text, which pins the key order and the absence of further keys as well as the
  // values.
  EXPECT_EQ(orders[0].at("body").as_string(), R"({"channel":"wechat_native","deviceId":"device-1","planId":"p-pro"})");
  EXPECT_EQ(orders[0].at("contentType"), "application/json");
  // The fake's order answer has no planCode: the chosen plan's code stands in.
  EXPECT_EQ(ordered->plan_code, "PRO");
  EXPECT_EQ(ordered->channel, "wechat_native");

  // A plan code is trimmed and matched without regard to ASCII case, so "  max " finds MAX; the
  // channel is sent in the offered spelling, not as typed.
  auto const named = run(purchase::subscribe(*manager(), "  max ", "ALIPAY_page"));
  ASSERT_TRUE(named);
  EXPECT_EQ(FakeAccountService::body_of(fake_.requests_to("POST /v1/orders").back()),
            (object{{"channel", "alipay_page"}, {"deviceId", "device-1"}, {"planId", "p-max"}}));

  // A plan that is named but cannot be bought is refused; the choice does not fall back to PRO. No
  // order is posted, so the total stays at the two from above.
  auto const zero = run(purchase::subscribe(*manager(), "zero", std::nullopt));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), AccountError::local(AccountErrorCode::payment_unavailable, purchase::kNoPlan));
  EXPECT_EQ(fake_.requests_to("POST /v1/orders").size(), 2u);
}

TEST_F(PurchaseTest, plan_codes_fold_only_ascii_letters) {
  plans(object{{"plans", array{plan("p-s", "STRAßE", "10")}}, {"channels", array{"wechat_native"}}});
  apply();
  // Upper-cased by ASCII rules the code stays "STRAßE"; full upper-casing would make it
  // "STRASSE", which names no plan.
  auto const ordered = run(purchase::subscribe(*manager(), "straße", std::nullopt));
  ASSERT_TRUE(ordered) << ordered.error().message;
  EXPECT_EQ(ordered->plan_code, "STRAßE");
}

// A price sent as a JSON number is held to the same rule as text: 19.9 is passed over, 990 is
// taken and displayed as "990".
TEST_F(PurchaseTest, a_json_number_price_passes_when_whole) {
  plans(object{{"plans", array{plan("p-frac", "FRAC", 19.9), plan("p-whole", "WHOLE", 990)}}});
  apply();
  auto const shown = run(purchase::purchasable_plan(*manager()));
  ASSERT_TRUE(shown);
  ASSERT_TRUE(*shown);
  EXPECT_EQ((*shown)->code, "WHOLE");
  EXPECT_EQ((*shown)->price_display, "990");
}

// An absent key and a null one differ. Without "plans" and "channels" the answer is readable and
// simply offers nothing, while "plans": null makes the whole answer invalid, even for a caller
// that wants only the channels.
TEST_F(PurchaseTest, an_empty_plan_list_and_a_null_one) {
  plans(object{});
  apply();
  auto const channels = run(purchase::payment_channels(*manager()));
  ASSERT_TRUE(channels);
  EXPECT_TRUE(channels->empty());
  auto const shown = run(purchase::purchasable_plan(*manager()));
  ASSERT_TRUE(shown);
  EXPECT_FALSE(*shown);
  auto const ordered = run(purchase::subscribe(*manager(), std::nullopt, std::nullopt));
  ASSERT_FALSE(ordered);
  // Neither a plan nor a channel is on offer here, and the error names the plan: the missing plan
  // is reported ahead of the missing channel.
  EXPECT_EQ(ordered.error().message, purchase::kNoPlan);

  plans(object{{"plans", nullptr}});
  apply();
  auto const refused = run(purchase::payment_channels(*manager()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AccountErrorCode::invalid_response);

  plans(object{{"channels", array{"b", "a", "b", ""}}});
  apply();
  auto const kept = run(purchase::payment_channels(*manager()));
  ASSERT_TRUE(kept);
  // Channels come back exactly as listed: not sorted, and with the duplicate and the empty name
  // kept.
  EXPECT_EQ(*kept, (std::vector<std::string>{"b", "a", "b", ""}));
}

// Missing parts are treated in three ways. payKind is written even when it is empty; qrCode,
// orderId and the two display amounts are left out; planCode falls back to the code of the chosen
// plan when it is absent or empty, though "PRO_Y" from the answer wins over it. An empty qrCode
// counts as absent. Without a checkoutUrl the order fails.
TEST_F(PurchaseTest, the_order_result_leaves_out_what_the_answer_lacks) {
  plans(object{{"plans", array{plan("p", "PRO", "5")}}, {"channels", array{"paddle_checkout"}}});
  struct Case {
    std::string name;
    boost::json::value answer;
    std::string result;  // empty: the order fails as invalid_response
  };
  Case const cases[] = {
      {"the least", object{{"checkoutUrl", "https://c"}},
       R"({"checkoutUrl":"https://c","payKind":"","channel":"paddle_checkout","planCode":"PRO"})"},
      {"an empty QR code", object{{"checkoutUrl", "u"}, {"qrCode", ""}, {"planCode", ""}, {"orderId", "o1"}},
       R"({"checkoutUrl":"u","payKind":"","channel":"paddle_checkout","planCode":"PRO","orderId":"o1"})"},
      {"everything",
       object{{"orderId", "o2"}, {"checkoutUrl", "u"}, {"payKind", "qr"}, {"qrCode", "weixin://x"},
              {"planCode", "PRO_Y"}, {"amountDisplay", "¥5"}, {"listPriceDisplay", "¥9"}},
       R"({"checkoutUrl":"u","payKind":"qr","qrCode":"weixin://x","channel":"paddle_checkout","planCode":"PRO_Y",)"
       R"("orderId":"o2","amountDisplay":"¥5","listPriceDisplay":"¥9"})"},
      {"no checkout URL", object{{"orderId", "o3"}}, ""},
  };
  for (auto const& c : cases) {
    // Only this route changes per row; the plans stay in script_, so each apply() sends both.
    route("POST /v1/orders", array{purchase_answer(c.answer)});
    apply();
    auto const ordered = run(purchase::subscribe(*manager(), std::nullopt, std::nullopt));
    if (c.result.empty()) {
      ASSERT_FALSE(ordered) << c.name;
      EXPECT_EQ(ordered.error().code, AccountErrorCode::invalid_response) << c.name;
      continue;
    }
    ASSERT_TRUE(ordered) << c.name << ": " << ordered.error().message;
    EXPECT_EQ(json::to_text(*ordered), c.result) << c.name;
  }
}

// The status is read leniently: a number, a missing key or an answer that is not an object gives
// an empty status instead of an error. The id must be encoded, because the raw "/" and "?" of
// "o/1?x" would split the path and start a query ahead of the appended "?confirm=1".
TEST_F(PurchaseTest, an_order_status_is_asked_by_one_encoded_segment) {
  struct Case {
    boost::json::value answer;
    std::string status;
  };
  Case const cases[] = {
      {object{{"status", "paid"}}, "paid"},
      {object{{"status", 3}}, ""},
      {object{}, ""},
      {array{"paid"}, ""},
  };
  for (auto const& c : cases) {
    fake_.script(one_route("GET /v1/orders/o%2F1%3Fx", array{purchase_answer(c.answer)}));
    auto const status = run(purchase::order_status(*manager(), "o/1?x"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, c.status);
  }
  auto const asked = fake_.requests().back();
  EXPECT_EQ(asked.at("method"), "GET");
  EXPECT_EQ(asked.at("path"), "/v1/orders/o%2F1%3Fx?confirm=1");
  // An id of two dots stays one segment of the order route instead of leading up to "/v1/".
  fake_.script(one_route("GET /v1/orders/%2E%2E", array{purchase_answer(object{{"status", "paid"}})}));
  auto const dots = run(purchase::order_status(*manager(), ".."));
  ASSERT_TRUE(dots);
  EXPECT_EQ(fake_.requests().back().at("path"), "/v1/orders/%2E%2E?confirm=1");
  EXPECT_EQ(dots->status, "paid");
  // With no route scripted the fake answers by itself, here with "pending". The id "ord-7" needs
  // no encoding and travels unchanged.
  fake_.script(object{});
  auto const plain = run(purchase::order_status(*manager(), "ord-7"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, "pending");
  EXPECT_EQ(fake_.requests().back().at("path"), "/v1/orders/ord-7?confirm=1");
}

// A pack takes only the channels from the plan list. The single plan costs "0" and could not be
// subscribed to, yet the pack is ordered all the same.
TEST_F(PurchaseTest, a_token_pack_is_ordered_by_its_trimmed_sku_through_the_plan_lists_channels) {
  plans(object{{"plans", array{plan("p", "PRO", "0")}}, {"channels", array{"alipay_page", "wechat_native"}}});
  apply();
  // Counted before the blank SKU is tried, so the equality below shows that it is refused before
  // anything is sent, the request for the plan list included.
  auto const before = fake_.requests().size();
  auto const blank = run(purchase::buy_token_pack(*manager(), "  \t", std::nullopt));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), AccountError::local(AccountErrorCode::payment_unavailable, purchase::kNoSku));
  EXPECT_EQ(fake_.requests().size(), before);

  auto const bought = run(purchase::buy_token_pack(*manager(), " pack-1k ", std::nullopt));
  ASSERT_TRUE(bought) << bought.error().message;
  // A pack order carries "kind" and "skuId" where a subscription carries "planId"; the blanks
  // around the SKU are gone.
  auto const order = fake_.requests_to("POST /v1/orders").back();
  EXPECT_EQ(order.at("body").as_string(),
            R"({"channel":"wechat_native","deviceId":"device-1","kind":"token_pack","skuId":"pack-1k"})");
  EXPECT_EQ(bought->plan_code, "");  // no fallback to the sku
  EXPECT_EQ(bought->channel, "wechat_native");

  // A refused token is refreshed once and the same body sent again.
  script_["unauthorizedNext"] = object{{"POST /v1/orders", 1}};
  apply();
  auto const retried = run(purchase::buy_token_pack(*manager(), "pack-2", "ALIPAY_PAGE"));
  ASSERT_TRUE(retried) << retried.error().message;
  auto const orders = fake_.requests_to("POST /v1/orders");
  // One order from the first purchase, then the refused attempt and its repeat: 1 + 2 = 3.
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[1].at("body"), orders[2].at("body"));
  // Equal bodies with different authorization values show that the repeat went out under the new
  // token.
  EXPECT_NE(orders[1].at("authorization"), orders[2].at("authorization"));
  EXPECT_EQ(FakeAccountService::body_of(orders[2]).at("channel"), "alipay_page");

  plans(object{{"channels", array{}}});
  // script_ still holds the refusal from the previous step, and the next apply() would set it up
  // again.
  script_.erase("unauthorizedNext");
  apply();
  auto const no_channel = run(purchase::buy_token_pack(*manager(), "pack-3", "wechat_native"));
  ASSERT_FALSE(no_channel);
  EXPECT_EQ(no_channel.error().message, purchase::kNoChannel);
  // The requested channel does not help against an empty offer, and the failure comes before the
  // post: the total is still three.
  EXPECT_EQ(fake_.requests_to("POST /v1/orders").size(), 3u);
}

TEST_F(PurchaseTest, the_trial_claim_sends_nothing_but_the_bearer_and_maps_the_refusals) {
  auto const claimed = run(relay_api::claim_relay_trial(*manager()));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(json::to_text(*claimed), R"({"credits":"100","balance":"100"})");
  auto const sent = fake_.requests_to("POST /v1/relay/trial-claim").at(0);
  EXPECT_EQ(sent.at("body"), "");
  // With no body there is no content type either; the fake records null for it.
  EXPECT_TRUE(sent.at("contentType").is_null());
  EXPECT_TRUE(std::string(sent.at("authorization").as_string()).starts_with("Bearer "));

  std::pair<std::string, AccountErrorCode> const refusals[] = {
      {"trial_already_claimed", AccountErrorCode::trial_already_claimed},
      {"trial_device_unavailable", AccountErrorCode::trial_device_unavailable},
      {"trial_disabled", AccountErrorCode::trial_disabled},
      {"trial_not_eligible", AccountErrorCode::trial_not_eligible},
  };
  // All four refusals arrive as 409, so it is the code in the body that tells them apart. The
  // service's message is passed on unchanged.
  for (auto const& [server_code, code] : refusals) {
    fake_.script(one_route("POST /v1/relay/trial-claim",
                           array{purchase_answer(object{{"error", object{{"code", server_code}, {"message", "不行"}}}}, 409)}));
    auto const refused = run(relay_api::claim_relay_trial(*manager()));
    ASSERT_FALSE(refused) << server_code;
    EXPECT_EQ(refused.error().code, code) << server_code;
    EXPECT_EQ(refused.error().message, "不行");
  }
  // A 200 answer with neither amount still counts as a claim, and both amounts read as empty
  // strings.
  fake_.script(one_route("POST /v1/relay/trial-claim", array{purchase_answer(object{})}));
  auto const empty = run(relay_api::claim_relay_trial(*manager()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_text(*empty), R"({"credits":"","balance":""})");
}

// "b" before "a" shows that the models are not sorted. The scripted catalog names no balance, and
// it reads as "0".
TEST_F(PurchaseTest, the_catalog_is_asked_with_the_bearer_and_keeps_the_services_order) {
  fake_.script(object{{"relayCatalog", object{{"models", array{object{{"modelId", "b"}}, object{{"modelId", "a"}}}}}}});
  auto const catalog = run(relay_api::relay_catalog(*manager()));
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->models.size(), 2u);
  EXPECT_EQ(catalog->models[0].model_id, "b");
  EXPECT_EQ(catalog->balance.balance, "0");
  // One model without a modelId fails the whole catalog; it is not dropped from the list.
  fake_.script(object{{"relayCatalog", object{{"models", array{object{{"inputWeight", 1}}}}}}});
  auto const refused = run(relay_api::relay_catalog(*manager()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AccountErrorCode::invalid_response);
}

// The posted body has the same five keys in each row. An absent or null kind becomes "feedback"
// while an empty one stays empty, an absent priority is sent as null, and the context is filled up
// to three strings. Blanks are kept and unknown keys dropped. The array form is read by position:
// subject, body, kind, priority, context.
TEST_F(PurchaseTest, feedback_posts_the_tabled_body_and_reads_any_answer) {
  struct Case {
    std::string name;
    std::string input;
    std::string body;
  };
  Case const cases[] = {
      {"subject and body only", R"({"subject":"s","body":"b"})",
       R"({"body":"b","context":{"appVersion":"","osName":"","osVersion":""},"kind":"feedback","priority":null,"subject":"s"})"},
      {"empty kind, given priority, partial context, extra keys, blanks kept",
       R"({"subject":"  ","body":"","kind":"","priority":"high","context":{"osName":"Linux"},"extra":1})",
       R"({"body":"","context":{"appVersion":"","osName":"Linux","osVersion":""},"kind":"","priority":"high","subject":"  "})"},
      {"null kind", R"({"subject":"s","body":"b","kind":null,"priority":null})",
       R"({"body":"b","context":{"appVersion":"","osName":"","osVersion":""},"kind":"feedback","priority":null,"subject":"s"})"},
      {"the array form", R"(["s","b","bug",null,["1.0","Linux","6"]])",
       R"({"body":"b","context":{"appVersion":"1.0","osName":"Linux","osVersion":"6"},"kind":"bug","priority":null,"subject":"s"})"},
  };
  for (auto const& c : cases) {
    auto input = json::from_text<feedback::FeedbackInput>(c.input);
    ASSERT_TRUE(input) << c.name;
    auto const submitted = run(feedback::submit_feedback(*manager(), *input));
    ASSERT_TRUE(submitted) << c.name;
    // The fake makes up the id and the time, so only their form can be checked.
    EXPECT_TRUE(submitted->ticket_id.starts_with("t-")) << c.name;
    EXPECT_FALSE(submitted->created_at.empty()) << c.name;
    EXPECT_EQ(fake_.requests_to("POST /v1/tickets").back().at("body").as_string(), c.body) << c.name;
  }

  fake_.script(object{{"unauthorizedNext", object{{"POST /v1/tickets", 1}}}});
  auto const retried = run(feedback::submit_feedback(*manager(), {.subject = "s", .body = "b"}));
  ASSERT_TRUE(retried);
  auto const tickets = fake_.requests_to("POST /v1/tickets");
  // The log still holds the tickets from the table above, so the refused attempt and its repeat
  // are taken from its end.
  auto const& first = tickets[tickets.size() - 2];
  auto const& second = tickets.back();
  EXPECT_EQ(first.at("body"), second.at("body"));
  EXPECT_NE(first.at("authorization"), second.at("authorization"));
  // The repeat's token equals the one now cached, so the refresh also replaced the cached token.
  auto const access = run(manager()->cached_access());
  EXPECT_EQ(second.at("authorization").as_string(), "Bearer " + access->token);

  // None of these answers has a usable string: a number, an array, a null. The submission still
  // succeeds, with both fields empty.
  boost::json::value const odd[] = {object{{"ticketId", 42}}, array{"t", "c"}, object{{"createdAt", nullptr}}};
  for (auto const& answer : odd) {
    fake_.script(one_route("POST /v1/tickets", array{purchase_answer(answer)}));
    auto const read = run(feedback::submit_feedback(*manager(), {.subject = "s", .body = "b"}));
    ASSERT_TRUE(read);
    EXPECT_EQ(json::to_text(*read), R"({"ticketId":"","createdAt":""})");
  }
}

// Each row breaks one rule: no input, a missing body, a wrong type, a null inside the context,
// text in place of an object, and arrays that are too short or too long. Unknown keys in an object
// are tolerated, but a sixth element, or a fourth one in the context, is not.
TEST(Feedback, the_command_layer_refuses_an_input_it_cannot_read) {
  std::string const refused[] = {
      R"({})",
      R"({"input":{"subject":"s"}})",
      R"({"input":{"subject":5,"body":"b"}})",
      R"({"input":{"subject":"s","body":"b","context":{"osName":null}}})",
      R"({"input":"text"})",
      R"({"input":["s"]})",
      R"({"input":["s","b",null,null,null,null]})",
      R"({"input":{"subject":"s","body":"b","context":["a","b","c","d"]}})",
  };
  for (auto const& payload : refused) {
    framework::Payload const given = boost::json::parse(payload);
    framework::CommandArgs const args("cmd_quillop_submit_feedback", given);
    auto const input = args.required<feedback::FeedbackInput>("input");
    EXPECT_FALSE(input) << payload;
    // EXPECT does not end the test, so error() has to be guarded against an input that was
    // accepted after all.
    if (!input) {
      // The start of the message names the argument and the command; the detail after it is left
      // open.
      EXPECT_TRUE(input.error().starts_with("invalid args `input` for command `cmd_quillop_submit_feedback`")) << input.error();
    }
  }
}

}  // namespace
}  // namespace quillop::quillop_account
