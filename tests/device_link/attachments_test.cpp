// Remote attachments end to end on this side: a signed-in account session against the fake
// account service for the tickets, the fake object store over real TLS (reached by its host
// name through connect-to entries and a throwaway authority), and the scriptable fake sidecar
// as the landing route, which records what it was sent.
#include "device_link/actions.hpp"
#include "device_link/media.hpp"
#include "device_link/sign.hpp"
#include "device_link/turns.hpp"

#include "quillop_account/account_fixture.hpp"
#include "sidecar/manager.hpp"
#include "support/fake_object_store.hpp"
#include "support/log_capture.hpp"
#include "text/base64.hpp"

#include "remote_sidecar.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::device_link::attachments_test {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using test_support::FakeObjectStore;

constexpr activity::SignedTimeouts kPatient{.get = std::chrono::seconds(60), .post = std::chrono::seconds(60)};
constexpr char const* kHost = "bucket.oss-x.store.test";
constexpr char const* kDownHost = "down.oss-x.store.test";

// A small PNG: the signature, an IHDR chunk and the end.
std::string png_bytes() {
  static unsigned char const bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4,
      0x89, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<char const*>(bytes), sizeof bytes);
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DeviceLinkAttachments : public quillop_account::AccountFixture {
 protected:
  void SetUp() override {
    sign_in();
    store_.emplace(tls_);
    ASSERT_TRUE(store_->running());
    sidecar_.script("POST /remote/attachments",
                    array{object{{"status", 200}, {"body", object{{"attachment", object{{"id", "a1"}}}}}}});
  }

  actions::ActionContext context() {
    actions::ActionContext out{.registry = registry_, .http = http_.get(), .timeouts = kPatient};
    out.media.host_suffix = ".store.test";
    out.media.outside.ca_file = tls_.ca.string();
    out.media.outside.connect_to = {fmt::format("{}:443:127.0.0.1:{}", kHost, store_->port()),
                                    fmt::format("{}:443:127.0.0.1:{}", kDownHost, testing::refused_port())};
    out.media.tickets = media::account_tickets(
        std::shared_ptr<quillop_account::QuillopAccountService>(service_.get(), [](auto*) {}));
    return out;
  }

  // The ticket the account service answers for `key`.
  object ticket(std::string const& path, std::int64_t size, std::string type = "image/png",
                std::string host = kHost) const {
    return object{{"downloadUrl", fmt::format("https://{}{}", host, path)}, {"contentType", type}, {"size", size}};
  }
  void register_tickets(object tickets) { fake_.script(object{{"mediaTickets", std::move(tickets)}}); }

  std::expected<object, ActionCode> payload(value args) {
    auto ctx = context();
    return run(turns::attachment_payload(ctx, "s1", "hi", args, sidecar_.port()));
  }

  std::vector<object> landings() const {
    std::vector<object> out;
    for (auto const& request : sidecar_.requests())
      if (request.at("url") == "/remote/attachments") out.push_back(request);
    return out;
  }
  std::size_t ticket_requests() const { return fake_.requests_to("GET /v1/media/download-url").size(); }

  test_support::LogCapture log_;
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
  test_support::ScratchDir certs_;
  test_support::TestCertificates tls_ =
      test_support::TestCertificates::make(certs_.path(), kHost, "127.0.0.1", {kDownHost});
  std::optional<FakeObjectStore> store_;
  testing::RemoteSidecar sidecar_{testing::SidecarScript::fake};
};

TEST_F(DeviceLinkAttachments, a_png_lands_byte_equal_and_the_payload_carries_the_sidecars_record) {
  std::string const bytes = png_bytes();
  store_->put("/qp-oss-attach/u1/k7f2", {.bytes = bytes});
  register_tickets(object{{"qp-oss-attach/u1/k7f2", ticket("/qp-oss-attach/u1/k7f2", static_cast<std::int64_t>(bytes.size()), " image/png\n")}});
  // The digest may come in upper case; it is compared in lower case.
  auto built = payload(value(object{{"attachments", array{object{{"key", "qp-oss-attach/u1/k7f2"}, {"sha256", upper(sign::hex_sha256(bytes))}}}}}));
  ASSERT_TRUE(built) << built.error().code;
  EXPECT_EQ(value(*built), value(object{{"text", "hi"}, {"attachments", array{object{{"id", "a1"}}}}}));

  auto const landed = landings();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].at("remoteSignature"), "valid");
  auto body = boost::json::parse(landed[0].at("body").as_string()).as_object();
  EXPECT_EQ(body.at("mimeType"), "image/png");
  EXPECT_EQ(body.at("name"), "k7f2.png");
  EXPECT_EQ(body.at("sessionId"), "s1");
  auto decoded = text::base64_decode(body.at("base64").as_string());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);

  // The store got one plain GET: the ticket's path, nothing of the account's.
  auto const requests = store_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), "GET");
  EXPECT_EQ(requests[0].at("path"), "/qp-oss-attach/u1/k7f2");
  EXPECT_FALSE(requests[0].at("headers").as_object().contains("authorization"));
  EXPECT_EQ(fake_.requests_to("GET /v1/media/download-url").back().at("path"), "/v1/media/download-url?key=qp-oss-attach/u1/k7f2");
}

TEST_F(DeviceLinkAttachments, four_references_land_in_order_and_five_are_refused_before_any_request) {
  object tickets;
  array references;
  array records;
  array answers;
  for (int i = 0; i < 4; ++i) {
    std::string const key = fmt::format("qp-oss-attach/u1/p{}", i);
    std::string const bytes = png_bytes() + std::string(static_cast<std::size_t>(i + 1), static_cast<char>('a' + i));
    store_->put("/" + key, {.bytes = bytes});
    tickets[key] = ticket("/" + key, static_cast<std::int64_t>(bytes.size()));
    references.push_back(object{{"key", key}, {"sha256", sign::hex_sha256(bytes)}});
    records.push_back(object{{"id", fmt::format("a{}", i)}});
    answers.push_back(object{{"status", 200}, {"body", object{{"attachment", records.back()}}}});
  }
  register_tickets(tickets);
  sidecar_.script("POST /remote/attachments", answers);
  auto built = payload(value(object{{"attachments", references}}));
  ASSERT_TRUE(built) << built.error().code;
  EXPECT_EQ(built->at("attachments"), value(records));
  auto const landed = landings();
  ASSERT_EQ(landed.size(), 4u);
  for (std::size_t i = 0; i < landed.size(); ++i)
    EXPECT_EQ(boost::json::parse(landed[i].at("body").as_string()).at("name"), value(fmt::format("p{}.png", i)));

  auto const tickets_before = ticket_requests();
  auto const store_before = store_->requests().size();
  references.push_back(references.front());
  auto refused = payload(value(object{{"attachments", references}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "BAD_REQUEST");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] 附件取件被拒绝：附件数量超过单次上限"), 1u);
  EXPECT_EQ(ticket_requests(), tickets_before);
  EXPECT_EQ(store_->requests().size(), store_before);
  EXPECT_EQ(landings().size(), 4u);
}

TEST_F(DeviceLinkAttachments, no_attachments_ask_neither_the_account_nor_the_store) {
  auto const before = ticket_requests();
  for (auto const& args : {value(object{}), value(object{{"attachments", nullptr}}), value(object{{"attachments", array{}}}),
                           value(nullptr)}) {
    auto built = payload(args);
    ASSERT_TRUE(built) << boost::json::serialize(args);
    EXPECT_EQ(value(*built), value(object{{"text", "hi"}})) << boost::json::serialize(args);
  }
  EXPECT_EQ(ticket_requests(), before);
  EXPECT_TRUE(store_->requests().empty());
  EXPECT_TRUE(landings().empty());
}

TEST_F(DeviceLinkAttachments, each_refusal_is_a_bad_request_with_its_reason_in_the_log) {
  std::string const bytes = png_bytes();
  std::string const digest = sign::hex_sha256(bytes);
  auto const size = static_cast<std::int64_t>(bytes.size());
  struct Case {
    char const* name;
    value args;
    object tickets;
    std::optional<FakeObjectStore::Object> served;  // at "/qp-oss-attach/c/<n>"
    std::string reason;
    bool reaches_store;
  };
  std::vector<Case> cases;
  auto one = [](std::string key, std::string sha) {
    return value(object{{"attachments", array{object{{"key", std::move(key)}, {"sha256", std::move(sha)}}}}});
  };
  cases.push_back({"attachments not a list", value(object{{"attachments", object{}}}), {}, std::nullopt, "attachments 形状非法", false});
  cases.push_back({"a key that is only the prefix", one("qp-oss-attach/", digest), {}, std::nullopt, "附件 key 形状非法", false});
  cases.push_back({"a reference that is not an object", value(object{{"attachments", array{"qp-oss-attach/x"}}}), {}, std::nullopt, "附件 key 形状非法", false});
  cases.push_back({"a digest of 63 digits", one("qp-oss-attach/c/k", digest.substr(1)), {}, std::nullopt, "附件摘要形状非法", false});
  cases.push_back({"a digest of 65 digits", one("qp-oss-attach/c/k", digest + "0"), {}, std::nullopt, "附件摘要形状非法", false});
  cases.push_back({"a digest with a non-hex letter", one("qp-oss-attach/c/k", "g" + digest.substr(1)), {}, std::nullopt, "附件摘要形状非法", false});
  int n = 0;
  // Cases with a ticket for "qp-oss-attach/c/<n>", served as given.
  auto ticketed = [&](char const* name, object answer, std::optional<FakeObjectStore::Object> served, std::string reason,
                      bool reaches_store, std::string sha = "") {
    std::string const key = fmt::format("qp-oss-attach/c/{}", n++);
    if (answer.contains("downloadUrl") && answer.at("downloadUrl").as_string().ends_with("/PATH"))
      answer["downloadUrl"] = std::string(answer.at("downloadUrl").as_string()).replace(answer.at("downloadUrl").as_string().size() - 5, 5, "/" + key);
    cases.push_back({name, one(key, sha.empty() ? digest : sha), object{{key, std::move(answer)}}, std::move(served), std::move(reason), reaches_store});
  };
  auto const plain = FakeObjectStore::Object{.bytes = bytes};
  ticketed("a ticket of size 0", ticket("/PATH", 0), plain, "附件尺寸超出远程下达上限", false);
  ticketed("a negative ticket size", ticket("/PATH", -1), plain, "附件尺寸超出远程下达上限", false);
  ticketed("a ticket above 10 MiB", ticket("/PATH", 10'485'761), plain, "附件尺寸超出远程下达上限", false);
  ticketed("a URL outside the store", ticket("/PATH", size, "image/png", "bucket.oss-x.other.test"), plain, "取件地址不在对象存储白名单内", false);
  ticketed("a plain-http URL", object{{"downloadUrl", fmt::format("http://{}/PATH", kHost)}, {"contentType", "image/png"}, {"size", size}}, plain, "取件地址不在对象存储白名单内", false);
  ticketed("a capitalised type", ticket("/PATH", size, "Image/png"), plain, "远程附件暂只支持图片", false);
  ticketed("a type that is not an image", ticket("/PATH", size, "text/plain"), plain, "远程附件暂只支持图片", false);
  ticketed("a type shorter than \"image/\"", ticket("/PATH", size, "image"), plain, "远程附件暂只支持图片", false);
  ticketed("a store that cannot be reached", ticket("/PATH", size, "image/png", kDownHost), std::nullopt, "对象存储不可达", false);
  ticketed("a store that refuses", ticket("/PATH", size), FakeObjectStore::Object{.bytes = bytes, .status = 403}, "取件被对象存储拒绝", true);
  ticketed("a declared length of 0", ticket("/PATH", size), FakeObjectStore::Object{.bytes = "", .length = FakeObjectStore::Object::Length::given, .given_length = 0}, "附件声明尺寸超出上限", true);
  ticketed("a declared length above 10 MiB", ticket("/PATH", size), FakeObjectStore::Object{.bytes = bytes, .length = FakeObjectStore::Object::Length::given, .given_length = 10'485'761}, "附件声明尺寸超出上限", true);
  ticketed("more bytes than registered, declared", ticket("/PATH", size), FakeObjectStore::Object{.bytes = bytes, .extra_bytes = 1}, "取件字节数超出登记", true);
  ticketed("more bytes than registered, undeclared", ticket("/PATH", size), FakeObjectStore::Object{.bytes = bytes, .length = FakeObjectStore::Object::Length::none, .extra_bytes = 7}, "取件字节数超出登记", true);
  ticketed("fewer bytes than registered", ticket("/PATH", size + 1), plain, "附件实际尺寸与登记不符", true);
  ticketed("fewer bytes, undeclared", ticket("/PATH", size + 1), FakeObjectStore::Object{.bytes = bytes, .length = FakeObjectStore::Object::Length::none}, "附件实际尺寸与登记不符", true);
  ticketed("a body cut short", ticket("/PATH", size), FakeObjectStore::Object{.bytes = bytes, .cut_after = 10}, "取件传输中断", true);
  ticketed("bytes of another digest", ticket("/PATH", size), plain, "附件内容摘要校验失败", true, sign::hex_sha256("other"));

  object tickets;
  for (auto const& c : cases) {
    for (auto const& [key, answer] : c.tickets) {
      tickets[key] = answer;
      if (c.served) store_->put("/" + std::string(key), *c.served);
    }
  }
  register_tickets(tickets);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const store_before = store_->requests().size();
    auto const warned_before = log_.count(log::LogLevel::warn, "[device-link] 附件取件被拒绝：" + c.reason);
    auto refused = payload(c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "BAD_REQUEST");
    EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] 附件取件被拒绝：" + c.reason), warned_before + 1);
    EXPECT_EQ(store_->requests().size(), store_before + (c.reaches_store ? 1 : 0));
  }
  EXPECT_TRUE(landings().empty()) << "nothing refused reached the sidecar";
}

// The mend: a body without a length is read only one byte past the registration, not in full.
TEST_F(DeviceLinkAttachments, an_undeclared_endless_body_stops_one_byte_past_the_registration) {
  std::string const bytes = png_bytes();
  store_->put("/qp-oss-attach/u1/endless",
              {.bytes = bytes, .length = FakeObjectStore::Object::Length::none, .endless = true});
  register_tickets(object{{"qp-oss-attach/u1/endless", ticket("/qp-oss-attach/u1/endless", static_cast<std::int64_t>(bytes.size()))}});
  auto refused = payload(value(object{{"attachments", array{object{{"key", "qp-oss-attach/u1/endless"}, {"sha256", sign::hex_sha256(bytes)}}}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "BAD_REQUEST");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] 附件取件被拒绝：取件字节数超出登记"), 1u);
  // The store sees the client go while it still sends; what it handed to its socket by then is
  // what the buffers between took, far below the 10 MiB a read in full would reach.
  ASSERT_TRUE(test_support::eventually([&] { return !store_->deliveries().empty(); }));
  auto const delivery = store_->deliveries().front();
  EXPECT_EQ(delivery.at("outcome"), "closed");
  EXPECT_LT(delivery.at("sent").to_number<std::int64_t>(), media::kMaxAttachmentBytes) << boost::json::serialize(delivery);
  EXPECT_TRUE(landings().empty());
}

TEST_F(DeviceLinkAttachments, a_ticket_failure_is_internal_with_the_account_error_in_the_log) {
  fake_.script(object{{"routes", object{{"GET /v1/media/download-url",
                                         array{object{{"status", 500}, {"body", object{{"error", object{{"code", "internal"}, {"message", "ticket store down"}}}}}}}}}}});
  auto failed = payload(value(object{{"attachments", array{object{{"key", "qp-oss-attach/u1/k"}, {"sha256", std::string(64, 'a')}}}}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "INTERNAL");
  auto const lines = log_.starting_with("[device-link] 附件票据获取失败：");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(lines[0].size(), std::string("[device-link] 附件票据获取失败：").size()) << "the account error's text follows";
  EXPECT_TRUE(store_->requests().empty());

  // Signed out: the same, through the manager's access.
  ASSERT_TRUE(run(manager()->logout()));
  fake_.script(object{});
  auto signed_out = payload(value(object{{"attachments", array{object{{"key", "qp-oss-attach/u1/k"}, {"sha256", std::string(64, 'a')}}}}}));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "INTERNAL");
  EXPECT_EQ(log_.starting_with("[device-link] 附件票据获取失败：").size(), 2u);
}

TEST_F(DeviceLinkAttachments, a_landing_the_sidecar_fails_or_answers_without_a_record_is_internal) {
  std::string const bytes = png_bytes();
  store_->put("/qp-oss-attach/u1/k", {.bytes = bytes});
  register_tickets(object{{"qp-oss-attach/u1/k", ticket("/qp-oss-attach/u1/k", static_cast<std::int64_t>(bytes.size()))}});
  value const args(object{{"attachments", array{object{{"key", "qp-oss-attach/u1/k"}, {"sha256", sign::hex_sha256(bytes)}}}}});
  sidecar_.script("POST /remote/attachments", array{object{{"status", 500}, {"body", object{{"error", "disk full"}}}},
                                                    object{{"status", 200}, {"body", object{{"attachment", "a1"}}}}});
  auto failed = payload(args);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "INTERNAL");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] 附件落盘失败：HTTP 500：disk full"), 1u);
  auto unrecorded = payload(args);
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error().code, "INTERNAL");
  EXPECT_EQ(log_.count(log::LogLevel::warn, "[device-link] 附件落盘响应缺少 attachment"), 1u);
}

}  // namespace
}  // namespace quillop::device_link::attachments_test
