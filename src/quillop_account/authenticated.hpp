#pragma once

// One authenticated request of the account client: `method` `path` with `body` inside the
// manager's `with_access` (once more after a forced refresh when the service answers 401 with
// an expired session), the same request both times. The answer as the record `Wire`, any
// reading failure `invalid_response`; or, with `Wire` = boost::json::value, the decoded value
// as it is.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "quillop_account/api_decode.hpp"
#include "quillop_account/manager.hpp"

namespace quillop::quillop_account {

template <class Wire>
boost::asio::awaitable<std::expected<Wire, AccountError>> authenticated(QuillopAccountManager& manager,
                                                                        std::string method, std::string path,
                                                                        std::optional<boost::json::value> body) {
  AccountOperation<Wire> operation = [method = std::move(method), path = std::move(path), body = std::move(body)](
                                         std::string token, std::shared_ptr<AccountApi const> api)
      -> boost::asio::awaitable<std::expected<Wire, AccountError>> {
    auto answer = co_await api->call(method, path, body, std::move(token));
    if (!answer) co_return std::unexpected(std::move(answer).error());
    if constexpr (std::is_same_v<Wire, boost::json::value>)
      co_return std::move(answer->value);
    else
      co_return api_decode::typed<Wire>(*answer);
  };
  auto calling = manager.with_access<Wire>(std::move(operation));
  co_return co_await std::move(calling);
}

}  // namespace quillop::quillop_account
