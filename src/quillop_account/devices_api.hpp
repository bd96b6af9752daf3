#pragma once

// This device's remote-control switch as the account service keeps it. The service lists the
// account's devices in cursor pages; this device's row is found by its device id and the row's
// flag set with a PATCH. The local switch of the device link stays the authority: the caller
// only logs a failure. Nothing is cached; every switch lists the devices afresh, at most ten
// pages, one after the other.
//
// The service's cursor and row id are put into the request encoded (the cursor as a query
// value, the row id as one path segment), so a "/", "?", "#" or blank in them can neither
// redirect the authenticated PATCH nor break the request line; ordinary ids go out unchanged.
//
// Thread-safety: any task; no state and no lock of its own.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillop_account/types.hpp"

namespace quillop::quillop_account {
class AccountApi;
class QuillopAccountManager;
class QuillopAccountService;
}  // namespace quillop::quillop_account

namespace quillop::quillop_account::devices_api {

inline constexpr std::size_t kMaxDevicePages = 10;
inline constexpr std::string_view kNoDeviceRow = "设备登记中没有本机设备行";
inline constexpr std::string_view kNoRowId = "设备行缺少行标识";

// PATCH "/v1/devices/{row id}/remote-control" {"enabled"} with `token`: a 2xx JSON answer is
// success, whatever it holds; a body that is not JSON (a 204 without one included) is
// `invalid_response`, although the service may have applied the change.
boost::asio::awaitable<std::expected<void, AccountError>> patch_remote_control(AccountApi const& api,
                                                                               std::string token,
                                                                               std::string row_id, bool enabled);

// The walk inside the manager's authenticated call (a forced refresh starts it again from the
// first page): the first row whose "deviceId" is `device_id` byte for byte decides; its "id"
// must be a non-empty string (else `invalid_response` `kNoRowId`); without it in ten pages or
// after the last page `account_not_found` `kNoDeviceRow`.
boost::asio::awaitable<std::expected<void, AccountError>> sync_remote_control_enabled(QuillopAccountManager& manager,
                                                                                      std::string device_id,
                                                                                      bool enabled);

}  // namespace quillop::quillop_account::devices_api

namespace quillop::quillop_account {

// The service's manager and this device's id (their errors answered), then the walk.
boost::asio::awaitable<std::expected<void, AccountError>> sync_remote_control_enabled(QuillopAccountService& service,
                                                                                      bool enabled);

}  // namespace quillop::quillop_account
