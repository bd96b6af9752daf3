/*
 * Feeds literal JSON answers through the typed decoder and checks which of them read, then passes
 * decoded records to relay_view and compares the result as text. The RelayWire tests settle what
 * counts as a well-formed answer, both as objects and as positional arrays, and the RelayView test
 * settles which defaults and filters a readable answer gets. Decoding is strict about types, while
 * the view fills gaps with empty text and drops incomplete blocks. No state is shared between
 * cases.
 */
#include "quillop_account/relay_view.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "quillop_account/api_decode.hpp"

namespace quillop::quillop_account {
namespace {

using wire::relay::WireRelayCatalog;
using wire::relay::WireRelayModel;
using wire::relay::WireRelayTokenMint;
using wire::relay::WireTrialClaim;

// T has to be named by the caller, since it appears only in the return type. The body carries the
// answer as text and leaves its value member empty.
template <class T>
std::expected<T, AccountError> read(std::string const& text) {
  return api_decode::typed<T>(ApiBody{.text = text, .value = {}});
}

// Uses EXPECT because ASSERT needs a function that returns void. For an unreadable answer the
// empty result differs from every expected catalog, so the caller's comparison fails as well and
// its loop goes on to the next case.
std::string catalog_text(std::string const& answer) {
  auto wire = read<WireRelayCatalog>(answer);
  EXPECT_TRUE(wire) << answer;
  if (!wire) return {};
  return json::to_text(relay_view::into_catalog(std::move(*wire)));
}

// The member must be a complete key and value without a comma, as the fixed prefix already ends in
// one. For example "inputWeight":3 gives {"models":[{"modelId":"m1","inputWeight":3}]}. The id is
// always present, so a refusal comes from the added member.
std::string with_model(std::string const& member) {
  return R"({"models":[{"modelId":"m1",)" + member + "}]}";
}

// One bad field makes the entire catalog unreadable: a model without an id is not skipped in
// favour of its good neighbour. Unknown keys may hold anything, whereas a repeated key is refused.
TEST(RelayWire, a_catalog_fails_whole_on_any_ill_typed_field) {
  struct Case {
    std::string name;
    std::string answer;
    bool reads;
  };
  // Weights take whole numbers in the signed 32-bit range, written without fraction or exponent:
  // 2147483647 reads, 2147483648 does not, and 2e1 is refused although it equals 20. Null passes
  // for contextLength and recentExpires but not for weights, display names or pack codes. An array
  // given for recentExpires is read by position, so [{"amount":5}] fails because the object lands
  // where the amount belongs.
  Case const cases[] = {
      {"weight 3", with_model(R"("inputWeight":3)"), true},
      {"weight 1.5", with_model(R"("inputWeight":1.5)"), false},
      {"weight 2e1", with_model(R"("inputWeight":2e1)"), false},
      {"weight 2E1", with_model(R"("outputWeight":2E1)"), false},
      {"weight text", with_model(R"("inputWeight":"3")"), false},
      {"weight null", with_model(R"("inputWeight":null)"), false},
      {"weight 2^31", with_model(R"("inputWeight":2147483648)"), false},
      {"weight 2^31-1", with_model(R"("inputWeight":2147483647)"), true},
      {"weight -2^31", with_model(R"("outputWeight":-2147483648)"), true},
      {"weight -2^31-1", with_model(R"("outputWeight":-2147483649)"), false},
      {"context null", with_model(R"("contextLength":null)"), true},
      {"context beyond i64", with_model(R"("contextLength":9223372036854775808)"), false},
      {"context 1.0", with_model(R"("contextLength":1.0)"), false},
      {"multiplier number", with_model(R"("creditMultiplier":1.5)"), false},
      {"display name null", with_model(R"("displayName":null)"), false},
      {"modalities with a number", with_model(R"("inputModalities":["text",1])"), false},
      {"a model without id", R"({"models":[{"modelId":"a"},{"displayName":"b"}]})", false},
      {"models null", R"({"models":null})", false},
      {"pack code null", R"({"tokenPacks":[{"id":"p","code":null}]})", false},
      {"pack price object", R"({"tokenPacks":[{"id":"p","priceCents":{}}]})", false},
      {"pack without id", R"({"tokenPacks":[{"code":"c"}]})", false},
      {"trial credits number", R"({"trial":{"credits":100}})", false},
      {"trial claimed null", R"({"trial":{"credits":"1","claimed":null}})", false},
      {"grant expiry number", R"({"balance":{"grants":[{"expiresAt":5}]}})", false},
      {"event expiry number", R"({"balance":{"recentExpires":{"expiredAt":5}}})", false},
      {"events as a list", R"({"balance":{"recentExpires":[{"amount":5}]}})", false},
      {"event null", R"({"balance":{"recentExpires":null}})", true},
      {"unknown keys of any kind", R"({"x":{"y":[null]},"models":[{"modelId":"m","z":null}]})", true},
      {"a duplicate key", R"({"models":[],"models":[]})", false},
      {"a list at the root", R"(["x"])", false},
      {"a text at the root", R"("catalog")", false},
  };
  for (auto const& c : cases) {
    auto const result = read<WireRelayCatalog>(c.answer);
    EXPECT_EQ(result.has_value(), c.reads) << c.name;
    // error() may be called only when there is no value, hence the guard. A wrong type, a missing
    // id and a duplicate key all give the same code.
    if (!result) {
      EXPECT_EQ(result.error().code, AccountErrorCode::invalid_response) << c.name;
    }
  }
}

// Records also read from arrays, with elements matched to fields in a fixed order. Trailing fields
// may be left off once the required ones are covered, which is why ["m1"] reads and [] does not.
TEST(RelayWire, records_read_by_position_and_refuse_short_or_long_arrays) {
  auto const one = read<WireRelayModel>(R"(["m1"])");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->model_id, "m1");
  // A weight that is left off becomes 0, while a context length that is left off stays unset, so
  // it can be told from a real number.
  EXPECT_EQ(one->input_weight, 0);
  EXPECT_FALSE(one->context_length);
  EXPECT_FALSE(read<WireRelayModel>("[]"));
  EXPECT_FALSE(read<WireRelayModel>(R"(["m",null,0,0,null,null,null,null,1])"));
  // All eight positions are filled here: the fourth element, 2, is the output weight and the last
  // is the modality list.
  auto const full = read<WireRelayModel>(R"(["m","M",1,2,"x","d",9,["text"]])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->output_weight, 2);
  EXPECT_EQ(full->input_modalities, std::vector<std::string>{"text"});
  // Null in a position is null, not absent: a text field refuses it.
  EXPECT_FALSE(read<WireRelayModel>(R"(["m",null])"));

  // The balance is an object and the event inside it an array, so both forms can mix in one
  // answer. The number 5 is kept as the text "5", the null in the middle is accepted, and "t"
  // lands in the expiry.
  auto const event = read<WireRelayCatalog>(R"({"balance":{"recentExpires":[5,null,"t"]}})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->balance->recent_expires->amount.text, "5");
  EXPECT_EQ(event->balance->recent_expires->expired_at, "t");
}

TEST(RelayWire, a_mint_needs_its_token_and_keeps_optional_members_absent) {
  EXPECT_FALSE(read<WireRelayTokenMint>("{}"));
  EXPECT_FALSE(read<WireRelayTokenMint>(R"({"token":null})"));
  EXPECT_FALSE(read<WireRelayTokenMint>(R"({"token":"t","expiresAt":1700000000})"));
  // The token id comes first in positional form, so a lone element fills that and leaves the
  // required token missing.
  EXPECT_FALSE(read<WireRelayTokenMint>(R"(["id"])"));
  auto const only = read<WireRelayTokenMint>(R"({"token":"t"})");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->token_id);
  EXPECT_FALSE(only->expires_at);
  auto const positional = read<WireRelayTokenMint>(R"([null,"t","2030-01-01T00:00:00Z"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->expires_at, "2030-01-01T00:00:00Z");

  // A claim takes its amounts as text only, unlike the balance block, which reads both numbers and
  // text.
  EXPECT_FALSE(read<WireTrialClaim>(R"({"credits":100})"));
  EXPECT_FALSE(read<WireTrialClaim>(R"({"balance":1})"));
  auto const claim = read<WireTrialClaim>(R"({"credits":"100","balance":"250"})");
  ASSERT_TRUE(claim);
  EXPECT_EQ(json::to_text(relay_view::into_trial_claim(*claim)), R"({"credits":"100","balance":"250"})");
  // Both members may be absent on the wire, but the view writes them as empty text and does not
  // leave them off.
  EXPECT_EQ(json::to_text(relay_view::into_trial_claim(*read<WireTrialClaim>("{}"))), R"({"credits":"","balance":""})");
}

// Whole texts are compared, so member order and the absence of a member count as much as the
// values.
TEST(RelayView, the_catalog_is_copied_with_its_fixed_defaults_and_filters) {
  struct Case {
    std::string name;
    std::string answer;
    std::string shown;
  };
  // Expected when the answer has no balance at all: the amounts are "0". A balance that is present
  // but empty gives empty text instead. The string has no comma at either end, so the expected
  // texts add their own.
  std::string const no_balance = R"("balance":{"balance":"0","creditedTotal":"0","deductedTotal":"0","grants":[]})";
  // A unit needs a non-empty code and rate, and a trial needs non-empty credits, so a claimed flag
  // alone shows nothing. Amounts sent as numbers become text, 8.5 giving "8.5", while weights and
  // contextLength stay numbers. Optional members such as tier vanish when absent, but an empty
  // inputModalities list is kept. Models and packs are not sorted: z stays before a.
  Case const cases[] = {
      {"an empty answer", "{}", R"({"models":[],"tokenPacks":[],)" + no_balance + "}"},
      {"an empty balance", R"({"balance":{}})",
       R"({"models":[],"tokenPacks":[],"balance":{"balance":"","creditedTotal":"","deductedTotal":"","grants":[]}})"},
      {"a full balance",
       R"({"balance":{"balance":12,"creditBalance":"3","creditedTotal":"20","deductedTotal":8.5,)"
       R"("grants":[{"remaining":"1","creditRemaining":2},{"kind":"trial","expiresAt":"2030","tier":1}],)"
       R"("recentExpires":{"creditAmount":"4"}}})",
       R"({"models":[],"tokenPacks":[],"balance":{"balance":"12","creditBalance":"3","creditedTotal":"20",)"
       R"("deductedTotal":"8.5","grants":[{"kind":"","remaining":"1","creditRemaining":"2"},)"
       R"({"kind":"trial","remaining":"","expiresAt":"2030","tier":"1"}],)"
       R"("recentExpires":{"amount":"","creditAmount":"4","expiredAt":""}}})"},
      {"a unit without its rate", R"({"unit":{"code":"c1"}})", R"({"models":[],"tokenPacks":[],)" + no_balance + "}"},
      {"a unit with an empty rate", R"({"unit":{"code":"c1","stdPerCredit":""}})",
       R"({"models":[],"tokenPacks":[],)" + no_balance + "}"},
      {"a unit with an empty code", R"({"unit":{"code":"","stdPerCredit":"2"}})",
       R"({"models":[],"tokenPacks":[],)" + no_balance + "}"},
      {"a whole unit", R"({"unit":{"stdPerCredit":1000,"code":"c1"}})",
       R"({"models":[],"tokenPacks":[],)" + no_balance + R"(,"unit":{"code":"c1","stdPerCredit":"1000"}})"},
      {"a claimed trial without credits", R"({"trial":{"claimed":true}})",
       R"({"models":[],"tokenPacks":[],)" + no_balance + "}"},
      {"a trial with empty credits", R"({"trial":{"claimed":true,"credits":""}})",
       R"({"models":[],"tokenPacks":[],)" + no_balance + "}"},
      {"a trial with credits", R"({"trial":{"credits":"100"}})",
       R"({"models":[],"tokenPacks":[],)" + no_balance + R"(,"trial":{"credits":"100","claimed":false}})"},
      {"a pack holding only its id", R"({"tokenPacks":[{"id":"p1"}]})",
       R"({"models":[],"tokenPacks":[{"id":"p1","code":"","name":"","tokenAmount":"","priceCents":"",)"
       R"("grantKind":""}],)" + no_balance + "}"},
      {"packs in the service's order",
       R"({"tokenPacks":[{"id":"b","priceCents":990,"validDays":30},{"id":"a","priceCents":"990","tier":"pro",)"
       R"("creditAmount":5,"grantKind":"paid","tokenAmount":"1e6"}]})",
       R"({"models":[],"tokenPacks":[{"id":"b","code":"","name":"","tokenAmount":"","priceCents":"990",)"
       R"("grantKind":"","validDays":"30"},{"id":"a","code":"","name":"","tokenAmount":"1e6","priceCents":"990",)"
       R"("grantKind":"paid","creditAmount":"5","tier":"pro"}],)" + no_balance + "}"},
      {"models in the service's order",
       R"({"models":[{"modelId":"z","inputWeight":9},{"modelId":"a","displayName":"A","outputWeight":1,)"
       R"("creditMultiplier":"1.5","description":"d","contextLength":200000,"inputModalities":[]}]})",
       R"({"models":[{"modelId":"z","displayName":"","inputWeight":9,"outputWeight":0},)"
       R"({"modelId":"a","displayName":"A","inputWeight":0,"outputWeight":1,"creditMultiplier":"1.5",)"
       R"("description":"d","contextLength":200000,"inputModalities":[]}],"tokenPacks":[],)" + no_balance + "}"},
  };
  for (auto const& c : cases) EXPECT_EQ(catalog_text(c.answer), c.shown) << c.name;
}

}  // namespace
}  // namespace quillop::quillop_account
