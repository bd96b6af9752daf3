// Which sidecar a request acts for: the generation header, the current-sidecar check of the
// launch guard and the bearer identity check.
#include "control_plane/identity.hpp"

#include "json/json.hpp"
#include "net/management_api/exchange.hpp"
#include "support/log_capture.hpp"
#include "support/sidecar_fixture.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

namespace quillop::control_plane {
namespace {

using net::management_api::Request;

// Feeds hand-built requests straight into the header reader, the current-sidecar check and the
// bearer check, with no router or socket in between. The later tests publish a registry through a
// cell, record generations in it under its mutex, and compare each refusal with a table row. An
// absent value leaves the header out altogether, while an empty string is sent as an empty header;
// both cases occur below.
Request with_generation(std::optional<std::string> value) {
  Request request;
  request.method = "POST";
  request.path = "/api/runtime/sdk-child/admit";
  if (value) request.headers.emplace_back("X-Quillop-Sidecar-Generation", *value);
  return request;
}

// A registry whose session sidecar `id` is registered at `generation`; the record's process
// has already ended, since no check looks at it.
class IdentityRegistry : public ::testing::Test {
 protected:
  // Writes the generation entry and the sidecar under one lock, as both are needed: the entry
  // gives the identity its number and the sidecar shows that the number is still carried. Calling
  // it again for the same id with another generation stands for a replacement.
  void register_session(std::string const& id, std::uint64_t generation) {
    std::lock_guard lock(registry_->mutex);
    registry_->manager.generations[id] = generation;
    registry_->manager.insert_sidecar_at_generation(
        id, generation,
        sidecar::SessionSidecar(id, "/agents/" + id, test_support::exited_child(), 31500));
  }
  // Writes the generation entry alone, so the identity has a number but no sidecar of its own. It
  // passes a check only while some sidecar registered through register_session carries the same
  // number.
  void record_launch_identity(std::string const& identity, std::uint64_t generation) {
    std::lock_guard lock(registry_->mutex);
    registry_->manager.generations[identity] = generation;
  }

  test_support::LogCapture log_;
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
  // Starts without a registry; a test sets it before a check that has to get as far as the
  // generations.
  SidecarStateCell published_;
  // Stays unset in every test, which shows what a check decides before it needs a registry.
  SidecarStateCell empty_;
};

TEST(GenerationHeader, reads_a_positive_decimal_and_refuses_everything_else) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> generation;  // none: refused
  };
  // The largest accepted value is 2^64 - 1 and the refused 18446744073709551616 is one more, so an
  // overflow must neither wrap to 0 nor be clamped. One leading plus and leading zeros are
  // allowed, but spaces, tabs and a second sign are not trimmed or skipped. The literal with \x7f
  // is split in two because a hex escape would otherwise take the following 7 as one more digit.
  Case const cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-7", std::nullopt},
      {"0x7", std::nullopt},
      {"++7", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"7 7", std::nullopt},
      {"7\t", std::nullopt},
      {"", std::nullopt},
      {"\x7f"
       "7",
       std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    auto read = request_sidecar_generation(with_generation(c.header));
    if (c.generation) {
      ASSERT_TRUE(read) << c.header.value_or("<none>");
      EXPECT_EQ(*read, *c.generation);
    } else {
      ASSERT_FALSE(read) << c.header.value_or("<none>");
      EXPECT_EQ(read.error(), IdentityRefusal::invalid_request);
    }
  }
}

TEST(GenerationHeader, only_the_first_of_two_headers_counts) {
  auto request = with_generation("7");
  request.headers.emplace_back("x-quillop-sidecar-generation", "8");
  EXPECT_EQ(request_sidecar_generation(request), 7u);
  auto refused = with_generation("nope");
  // The unreadable first value decides although a readable 8 follows; the reader does not go on to
  // look for a usable header.
  refused.headers.emplace_back("x-quillop-sidecar-generation", "8");
  EXPECT_FALSE(request_sidecar_generation(refused));
}

TEST(IdentityRefusals, are_answered_with_code_error_and_ok_in_key_order) {
  struct Case {
    IdentityRefusal refusal;
    std::string body;
  };
  // The bodies are compared as text, so the order of the keys counts as well. The first and last
  // rows share the code invalid_request and differ only in the error text.
  Case const cases[] = {
      {IdentityRefusal::invalid_request,
       R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})"},
      {IdentityRefusal::management_unavailable,
       R"({"code":"management_unavailable","error":"Sidecar manager is not initialized","ok":false})"},
      {IdentityRefusal::stale_sidecar,
       R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})"},
      {IdentityRefusal::session_id_required,
       R"({"code":"invalid_request","error":"sessionId is required","ok":false})"},
  };
  for (auto const& c : cases) EXPECT_EQ(json::serialize(refusal_body(c.refusal)), c.body);
}

TEST_F(IdentityRegistry, a_cell_keeps_its_first_registry) {
  EXPECT_EQ(empty_.get(), nullptr);
  published_.set(registry_);
  // This is a different registry object, so the comparison below shows that the second set had no
  // effect.
  published_.set(sidecar::create_sidecar_state());
  EXPECT_EQ(published_.get(), registry_);
}

TEST_F(IdentityRegistry, current_sidecar_check_compares_the_header_with_the_current_generation) {
  published_.set(registry_);
  register_session("s1", 7);
  struct Case {
    std::optional<std::string> header;
    std::string sidecar_id;
    std::optional<IdentityRefusal> refusal;  // none: passes
  };
  // A well-formed number that does not match is stale, while an unreadable one is invalid_request
  // even though s1 exists. The row for "unknown" sends the 7 that s1 carries and is still stale,
  // because that identity has no generation recorded.
  Case const cases[] = {
      {"7", "s1", std::nullopt},
      {"+7", "s1", std::nullopt},
      {"007", "s1", std::nullopt},
      {"8", "s1", IdentityRefusal::stale_sidecar},
      {"7", "unknown", IdentityRefusal::stale_sidecar},
      {"0", "s1", IdentityRefusal::invalid_request},
      {"-7", "s1", IdentityRefusal::invalid_request},
      {"0x7", "s1", IdentityRefusal::invalid_request},
      {"++7", "s1", IdentityRefusal::invalid_request},
      {"+", "s1", IdentityRefusal::invalid_request},
      {"7 7", "s1", IdentityRefusal::invalid_request},
      {"18446744073709551616", "s1", IdentityRefusal::invalid_request},
      {std::nullopt, "s1", IdentityRefusal::invalid_request},
  };
  for (auto const& c : cases) {
    auto checked =
        validate_current_sidecar_request(published_, with_generation(c.header), c.sidecar_id);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.header.value_or("<none>");
    } else {
      ASSERT_FALSE(checked) << c.header.value_or("<none>");
      EXPECT_EQ(checked.error(), *c.refusal) << c.header.value_or("<none>");
    }
  }
}

TEST_F(IdentityRegistry, reads_the_header_before_it_asks_for_the_registry) {
  // With no registry published, a check that looked for it first would answer
  // management_unavailable here.
  for (std::string header : {"0", "-7", "0x7", "++7", "+", "7 7", "18446744073709551616"}) {
    auto checked = validate_current_sidecar_request(empty_, with_generation(header), "s1");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), IdentityRefusal::invalid_request) << header;
  }
  auto missing = validate_current_sidecar_request(empty_, with_generation(std::nullopt), "s1");
  EXPECT_EQ(missing.error(), IdentityRefusal::invalid_request);
  // Once the header can be read, the missing registry is the next thing to stop the check.
  auto unpublished = validate_current_sidecar_request(empty_, with_generation("7"), "s1");
  EXPECT_EQ(unpublished.error(), IdentityRefusal::management_unavailable);
}

TEST_F(IdentityRegistry, a_replaced_sidecar_is_stale) {
  published_.set(registry_);
  register_session("s1", 7);
  // Shows that 7 was accepted before the replacement, so the refusal below comes from the new
  // generation alone.
  ASSERT_TRUE(validate_current_sidecar_request(published_, with_generation("7"), "s1"));
  register_session("s1", 9);
  auto old = validate_current_sidecar_request(published_, with_generation("7"), "s1");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), IdentityRefusal::stale_sidecar);
  EXPECT_TRUE(validate_current_sidecar_request(published_, with_generation("9"), "s1"));
}

TEST_F(IdentityRegistry,
       a_launch_identity_counts_while_a_registered_sidecar_carries_its_generation) {
  published_.set(registry_);
  record_launch_identity("pending-1", 4);
  register_session("s1", 4);
  EXPECT_TRUE(validate_current_sidecar_request(published_, with_generation("4"), "pending-1"));
  // Moves s1 from 4 to 5. The entry for pending-1 still says 4 and the header still matches it,
  // but no registered sidecar carries 4 any more, so the match alone is not enough.
  register_session("s1", 5);
  auto gone = validate_current_sidecar_request(published_, with_generation("4"), "pending-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), IdentityRefusal::stale_sidecar);
}

TEST_F(IdentityRegistry, the_first_identity_with_a_generation_decides) {
  register_session("s1", 5);
  record_launch_identity("pending-7", 7);
  register_session("s7", 7);
  struct Case {
    std::string session_id;
    std::string sidecar_id;
    std::optional<std::uint64_t> generation;
  };
  // The session id is asked first: s1 gives 5 even though pending-7 would give 7. Only a session
  // without a generation falls through to the sidecar id. Both ids are trimmed before the lookup,
  // and when neither is known the result is empty.
  Case const cases[] = {
      {"s1", "pending-7", 5},        {" s1\t", "", 5},
      {"unknown", "pending-7", 7},   {"unknown", " pending-7 ", 7},
      {"unknown", "", std::nullopt}, {"", "", std::nullopt},
  };
  for (auto const& c : cases)
    EXPECT_EQ(generation_for_sidecar_identities(*registry_, c.session_id, c.sidecar_id),
              c.generation)
        << c.session_id << " / " << c.sidecar_id;
}

TEST_F(IdentityRegistry, bearer_check_refuses_in_its_order) {
  register_session("s1", 5);
  record_launch_identity("pending-7", 7);
  register_session("s7", 7);
  struct Case {
    SidecarStateCell const* cell;
    std::string session_id;
    std::string sidecar_id;
    std::optional<std::string> header;
    std::optional<IdentityRefusal> refusal;
  };
  published_.set(registry_);
  // The rows fix the order of the refusals. A blank session id wins over a missing header, a
  // missing header wins over a missing registry, and the generations are compared last. In the
  // third row s1 decides with 5, so the header 7 is stale although it would fit pending-7.
  Case const cases[] = {
      {&published_, "s1", "", "5", std::nullopt},
      {&published_, "unknown", "pending-7", "7", std::nullopt},
      {&published_, "s1", "pending-7", "7", IdentityRefusal::stale_sidecar},
      {&published_, "unknown", "", "5", IdentityRefusal::stale_sidecar},
      {&published_, " \t", "pending-7", std::nullopt, IdentityRefusal::session_id_required},
      {&published_, "s1", "", std::nullopt, IdentityRefusal::invalid_request},
      {&empty_, "s1", "", std::nullopt, IdentityRefusal::invalid_request},
      {&empty_, "s1", "", "5", IdentityRefusal::management_unavailable},
  };
  for (auto const& c : cases) {
    auto checked =
        check_bearer_identity(*c.cell, with_generation(c.header), c.session_id, c.sidecar_id);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.session_id;
    } else {
      ASSERT_FALSE(checked) << c.session_id;
      EXPECT_EQ(checked.error(), *c.refusal) << c.session_id;
    }
  }
}

}  // namespace
}  // namespace quillop::control_plane
