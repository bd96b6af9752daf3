/*
 * Signs in against a fake account service, then checks the two features that need a session:
 * switching remote control for this device, and asking for a media download address. The switch
 * walks the device list page by page until it finds this device's row, then sends one PATCH to
 * that row. Tests script the fake's answers first, run the call, and then read the requests the
 * fake recorded. Those records pile up over a whole test, so later steps compare just the tail
 * added since a count taken before.
 */
#include "quillop_account/devices_api.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "quillop_account/media_api.hpp"

namespace quillop::quillop_account {
namespace {

using boost::json::array;
using boost::json::object;
using test_support::FakeAccountService;

// Leaves nextCursor out when no cursor is given. A page with an explicit null cursor therefore has
// to be built by hand, as one row of the table below does.
object page(array items, boost::json::value cursor = nullptr) {
  object out{{"items", std::move(items)}};
  if (!cursor.is_null()) out["nextCursor"] = cursor;
  return out;
}
// The id is any JSON value, so a row can carry an empty text or a number where a text id belongs.
object row(std::string device_id, boost::json::value id) { return object{{"deviceId", device_id}, {"id", id}}; }
object answer_of(boost::json::value body, int status = 200) { return object{{"status", status}, {"body", body}}; }

// One scripted answer per page, served in the order in which the walk asks for them.
array answers(std::vector<boost::json::value> bodies) {
  array out;
  for (auto& body : bodies) out.push_back(answer_of(body));
  return out;
}

// Encoding works on bytes: the one character "中" is three bytes in UTF-8 and becomes %E4%B8%AD. A
// space becomes %20 and not "+", and a real "+" is encoded so that it can't be read as a space.
TEST(MediaApi, query_values_keep_only_unreserved_bytes_and_the_slash) {
  std::pair<std::string, std::string> const cases[] = {
      {" ", "%20"},     {"+", "%2B"}, {"%", "%25"},       {"?", "%3F"},        {"&", "%26"},
      {"=", "%3D"},     {"中", "%E4%B8%AD"},                {"", ""},            {"a b/c", "a%20b/c"},
      {"media/2024/x-1_y.z~png", "media/2024/x-1_y.z~png"}, {"#\n", "%23%0A"},
  };
  for (auto const& [text, encoded] : cases) EXPECT_EQ(media_api::encode_query_value(text), encoded) << text;
}

class DevicesTest : public AccountFixture {
 protected:
  // Both features need an access token, so the session exists before a test body starts. Its
  // requests are already in the fake's record, which is why the helpers below filter by route or
  // method.
  void SetUp() override { sign_in(); }

  std::expected<void, AccountError> sync(bool enabled) {
    return run(sync_remote_control_enabled(*service_, enabled));
  }
  // The filter names the route without its query, while the recorded path includes it, so the
  // cursors show up in the result.
  std::vector<std::string> list_paths() const {
    std::vector<std::string> out;
    for (auto const& request : fake_.requests_to("GET /v1/devices")) out.emplace_back(request.at("path").as_string());
    return out;
  }
  // Filters by method alone, so a PATCH that went to an unexpected route is seen too.
  std::vector<boost::json::object> patches() const {
    std::vector<boost::json::object> out;
    for (auto const& request : fake_.requests())
      if (request.at("method") == "PATCH") out.push_back(request);
    return out;
  }
};

TEST_F(DevicesTest, this_devices_row_on_the_first_page_is_switched_with_one_patch) {
  ASSERT_TRUE(sync(true));
  EXPECT_EQ(list_paths(), std::vector<std::string>{"/v1/devices"});
  auto const sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("path"), "/v1/devices/row-1/remote-control");
  EXPECT_EQ(sent[0].at("body"), R"({"enabled":true})");
  EXPECT_EQ(sent[0].at("contentType"), "application/json");
  ASSERT_TRUE(sync(false));
  EXPECT_EQ(patches().back().at("body"), R"({"enabled":false})");
}

// With one row a page and 30 foreign rows, the cursors would lead on past page ten. The first
// request has no cursor, so the tenth carries p9, and an eleventh would break the count. Running
// out of pages reads as a missing device, and no PATCH goes out.
TEST_F(DevicesTest, the_walk_follows_cursors_for_at_most_ten_pages) {
  array others;
  for (int i = 0; i < 30; ++i) others.push_back(row("device-x" + std::to_string(i), boost::json::value("r" + std::to_string(i))));
  fake_.script(object{{"devices", others}, {"devicePageSize", 1}});
  auto const failed = sync(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AccountError::local(AccountErrorCode::account_not_found, devices_api::kNoDeviceRow));
  auto const paths = list_paths();
  ASSERT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths[0], "/v1/devices");
  EXPECT_EQ(paths[9], "/v1/devices?cursor=p9");
  EXPECT_TRUE(patches().empty());
}

TEST_F(DevicesTest, pages_rows_and_ids_decide_as_tabled) {
  struct Case {
    std::string name;
    std::vector<boost::json::value> pages;
    std::vector<std::string> list_paths;
    std::optional<std::string> patched;  // the PATCH path, when one is sent
    std::optional<AccountError> error;
  };
  auto const not_found = AccountError::local(AccountErrorCode::account_not_found, devices_api::kNoDeviceRow);
  auto const no_id = AccountError::local(AccountErrorCode::invalid_response, devices_api::kNoRowId);
  // The walk ends at a matching row or when there is no further cursor. A matching row settles the
  // outcome even with a bad id: an empty id followed by a good row for the same device still
  // fails. In a path segment the slash is encoded too (r/1 becomes r%2F1), whereas a media key
  // keeps its slash in the query.
  Case const cases[] = {
      {"an empty cursor ends the walk", {page(array{row("other", "r")}, "")}, {"/v1/devices"}, {}, not_found},
      {"a null cursor ends the walk", {object{{"items", array{}}, {"nextCursor", nullptr}}}, {"/v1/devices"}, {},
       not_found},
      {"a page that is no object", {array{row("device-1", "r")}}, {"/v1/devices"}, {}, not_found},
      {"a cursor and a row id as one encoded query value and path segment",
       {page(array{}, "a&b c"), page(array{row("device-1", "r/1")})},
       {"/v1/devices", "/v1/devices?cursor=a%26b%20c"},
       "/v1/devices/r%2F1/remote-control",
       {}},
      {"items that are no list still lead on", {object{{"items", "x"}, {"nextCursor", "c2"}}, page(array{row("device-1", "r2")})},
       {"/v1/devices", "/v1/devices?cursor=c2"}, "/v1/devices/r2/remote-control", {}},
      {"rows that are no objects are skipped", {page(array{"device-1", 7, row("device-1", "r3")})}, {"/v1/devices"},
       "/v1/devices/r3/remote-control", {}},
      {"the first matching row decides, with an empty id", {page(array{row("device-1", ""), row("device-1", "r4")})},
       {"/v1/devices"}, {}, no_id},
      {"a number as the row id", {page(array{row("device-1", 7)})}, {"/v1/devices"}, {}, no_id},
      {"a device id of another letter case", {page(array{row("DEVICE-1", "r5")})}, {"/v1/devices"}, {}, not_found},
      {"a row id with a query and a fragment",
       {page(array{row("device-1", "x?y#z w")})},
       {"/v1/devices"},
       "/v1/devices/x%3Fy%23z%20w/remote-control",
       {}},
      // A row id of "." or ".." would be a dot segment, which the client removes from a path
      // before sending it: the switch would reach another route of the service.
      {"a row id of one dot", {page(array{row("device-1", ".")})}, {"/v1/devices"},
       "/v1/devices/%2E/remote-control", {}},
      {"a row id of two dots", {page(array{row("device-1", "..")})}, {"/v1/devices"},
       "/v1/devices/%2E%2E/remote-control", {}},
  };
  for (auto const& c : cases) {
    fake_.script(object{{"routes", object{{"GET /v1/devices", answers(c.pages)}}}});
    // Scripting new answers does not clear the recorded requests, so each row counts from here.
    auto const lists_before = list_paths().size();
    auto const patches_before = patches().size();
    auto const result = sync(true);
    EXPECT_EQ(result.has_value(), !c.error) << c.name;
    if (c.error && !result) {
      EXPECT_EQ(result.error(), *c.error) << c.name;
    }
    auto const paths = list_paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(lists_before), paths.end()),
              c.list_paths)
        << c.name;
    auto const sent = patches();
    // Must stop the test on a mismatch: with no PATCH recorded, back() below would read from an
    // empty vector.
    ASSERT_EQ(sent.size() - patches_before, c.patched ? 1u : 0u) << c.name;
    if (c.patched) {
      EXPECT_EQ(sent.back().at("path"), boost::json::value(*c.patched)) << c.name;
    }
  }
}

TEST_F(DevicesTest, a_bodiless_204_fails_and_a_refused_token_starts_the_walk_again) {
  // The status alone is not enough. The answer to the PATCH has to carry a JSON body, so a 204
  // without one is reported as invalid_response.
  fake_.script(object{{"routes", object{{"PATCH /v1/devices/row-1/remote-control", array{object{{"status", 204}}}}}}});
  auto const bodiless = sync(true);
  ASSERT_FALSE(bodiless);
  EXPECT_EQ(bodiless.error().code, AccountErrorCode::invalid_response);

  // This device's row is on the second page, so a successful walk needs two list requests. Two
  // refusals use up the first attempt and the one retry after the refresh.
  fake_.script(object{{"devices", array{row("other", "r0"), row("device-1", "row-1")}},
                      {"devicePageSize", 1},
                      {"unauthorizedNext", object{{"GET /v1/devices", 2}}}});
  auto const before = list_paths().size();
  // The first page is refused (401), the forced refresh's walk is refused on its first page
  // too: that second outcome is final.
  auto const refused = sync(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AccountErrorCode::session_expired);
  EXPECT_EQ(list_paths().size() - before, 2u);

  fake_.script(object{{"devices", array{row("other", "r0"), row("device-1", "row-1")}},
                      {"devicePageSize", 1},
                      {"unauthorizedNext", object{{"GET /v1/devices", 1}}}});
  auto const start = list_paths().size();
  ASSERT_TRUE(sync(true));
  auto const paths = list_paths();
  // After the refresh the walk starts over without a cursor: the refused first page, the same page
  // again, then p1. The earlier double refusal did not end the session, since this call works
  // without a new sign-in.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(start), paths.end()),
            (std::vector<std::string>{"/v1/devices", "/v1/devices", "/v1/devices?cursor=p1"}));
}

TEST_F(DevicesTest, a_download_address_reads_its_three_values_leniently) {
  auto const plain = run(media_api::fetch_media_download_url(*service_, "a b/c"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(fake_.requests().back().at("path"), "/v1/media/download-url?key=a%20b/c");
  EXPECT_EQ(*plain, (media_api::MediaDownloadTicket{.download_url = "https://objects.example.test/a%20b%2Fc",
                                                   .content_type = "image/png",
                                                   .size = 1234}));
  struct Case {
    std::string name;
    boost::json::value answer;
    media_api::MediaDownloadTicket ticket;
  };
  // Values of the wrong type fall back to their defaults instead of failing the call. A size must
  // be a whole number that fits a signed 64-bit integer: 9223372036854775808 is 2^63, one too
  // large, while -1 fits and is passed on.
  Case const cases[] = {
      {"an empty object", object{}, {}},
      {"a fractional size", object{{"size", 1.5}}, {}},
      {"a size as text", object{{"size", "5"}}, {}},
      {"a negative size", object{{"size", -1}}, {.download_url = "", .content_type = "", .size = -1}},
      {"a size beyond i64", object{{"size", 9223372036854775808ull}}, {}},
      {"null members", object{{"downloadUrl", nullptr}, {"contentType", 5}}, {}},
      {"a list", array{"https://x"}, {}},
  };
  for (auto const& c : cases) {
    fake_.script(object{{"routes", object{{"GET /v1/media/download-url", array{answer_of(c.answer)}}}}});
    auto const ticket = run(media_api::fetch_media_download_url(*service_, "k"));
    ASSERT_TRUE(ticket) << c.name;
    EXPECT_EQ(*ticket, c.ticket) << c.name;
  }
}

// Getting the access token is the first step of both calls, and its error is handed on unchanged.
TEST_F(DevicesTest, without_a_session_both_answer_the_access_error) {
  ASSERT_TRUE(run(manager()->logout()));
  auto const switched = sync(true);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().code, AccountErrorCode::auth_required);
  auto const address = run(media_api::fetch_media_download_url(*service_, "k"));
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().code, AccountErrorCode::auth_required);
}

}  // namespace
}  // namespace quillop::quillop_account
