#pragma once

// The device link's use of the account session: the relay's dial inputs (the service's base
// address and an access token, through the manager's authenticated call) and the report of
// the switch to the account's device row.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "device_link/owner.hpp"

namespace quillop::quillop_account {
class QuillopAccountService;
}

namespace quillop::device_link {

// Tokens through `with_access` (nothing on any account error: signed out, refresh failed), the
// base address of the service's manager (nothing when the manager cannot be made).
// Requires: `service` outlives every call.
RelayAccess relay_access(std::shared_ptr<quillop_account::QuillopAccountService> service);

// `sync_remote_control_enabled` over the service; the account error's text on failure.
boost::asio::awaitable<std::expected<void, std::string>> sync_remote_control(
    std::shared_ptr<quillop_account::QuillopAccountService> service, bool enabled);

}  // namespace quillop::device_link
