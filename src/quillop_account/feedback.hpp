#pragma once

// Feedback tickets: the interface's input posted as one ticket, its texts exactly as given
// (nothing trimmed, shortened or refused for being empty), and the ticket's id and time
// answered. The ticket carries no picture and no file. Nothing is kept or queued: a ticket
// that failed is gone.
//
// Thread-safety: any task; no state.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "json/record.hpp"
#include "quillop_account/types.hpp"

namespace quillop::quillop_account {
class QuillopAccountManager;
}

namespace quillop::quillop_account::feedback {

// Each text a string, empty when absent; null refuses the argument.
struct FeedbackContext {
  std::string app_version{};
  std::string os_name{};
  std::string os_version{};
};
json::Record<FeedbackContext> const& json_record(std::type_identity<FeedbackContext>);

// `subject` and `body` required strings; the rest absent when missing or null.
struct FeedbackInput {
  std::string subject;
  std::string body;
  std::optional<std::string> kind{};
  std::optional<std::string> priority{};
  std::optional<FeedbackContext> context{};
};
json::Record<FeedbackInput> const& json_record(std::type_identity<FeedbackInput>);

struct FeedbackResult {
  std::string ticket_id;
  std::string created_at;
};
json::Record<FeedbackResult> const& json_record(std::type_identity<FeedbackResult>);

// {"subject","body","kind" (else "feedback"),"priority" (else null),"context" (all three texts,
// empty without a context)}.
boost::json::value ticket_body(FeedbackInput const& input);

// POST "/v1/tickets" with `ticket_body` inside the authenticated call (the same body again
// after a forced refresh). Any answer that parses succeeds: "ticketId" and "createdAt" when
// they are strings, else empty.
boost::asio::awaitable<std::expected<FeedbackResult, AccountError>> submit_feedback(QuillopAccountManager& manager,
                                                                                   FeedbackInput input);

}  // namespace quillop::quillop_account::feedback
