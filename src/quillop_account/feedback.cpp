#include "quillop_account/feedback.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "quillop_account/authenticated.hpp"

namespace quillop::quillop_account::feedback {

namespace {

std::string string_member(boost::json::value const& answer, std::string_view key) {
  if (auto const* object = answer.if_object())
    if (auto const* member = object->if_contains(key); member && member->is_string())
      return std::string(member->as_string());
  return {};
}

}  // namespace

json::Record<FeedbackContext> const& json_record(std::type_identity<FeedbackContext>) {
  static auto const record = json::Record<FeedbackContext>("FeedbackContext")
                                 .defaulted("appVersion", &FeedbackContext::app_version)
                                 .defaulted("osName", &FeedbackContext::os_name)
                                 .defaulted("osVersion", &FeedbackContext::os_version);
  return record;
}

json::Record<FeedbackInput> const& json_record(std::type_identity<FeedbackInput>) {
  static auto const record = json::Record<FeedbackInput>("FeedbackInput")
                                 .required("subject", &FeedbackInput::subject)
                                 .required("body", &FeedbackInput::body)
                                 .optional("kind", &FeedbackInput::kind)
                                 .optional("priority", &FeedbackInput::priority)
                                 .optional("context", &FeedbackInput::context);
  return record;
}

json::Record<FeedbackResult> const& json_record(std::type_identity<FeedbackResult>) {
  static auto const record = json::Record<FeedbackResult>("FeedbackResult")
                                 .required("ticketId", &FeedbackResult::ticket_id)
                                 .required("createdAt", &FeedbackResult::created_at);
  return record;
}

boost::json::value ticket_body(FeedbackInput const& input) {
  auto const context = input.context.value_or(FeedbackContext{});
  boost::json::object body{
      {"subject", input.subject},
      {"body", input.body},
      {"kind", input.kind.value_or("feedback")},
      {"priority", nullptr},
      {"context", boost::json::object{{"appVersion", context.app_version},
                                      {"osName", context.os_name},
                                      {"osVersion", context.os_version}}},
  };
  if (input.priority) body["priority"] = *input.priority;
  return body;
}

boost::asio::awaitable<std::expected<FeedbackResult, AccountError>> submit_feedback(QuillopAccountManager& manager,
                                                                                   FeedbackInput input) {
  auto posting = authenticated<boost::json::value>(manager, "POST", "/v1/tickets", ticket_body(input));
  auto answer = co_await std::move(posting);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return FeedbackResult{.ticket_id = string_member(*answer, "ticketId"),
                           .created_at = string_member(*answer, "createdAt")};
}

}  // namespace quillop::quillop_account::feedback
