#include "quillop_account/devices_api.hpp"

#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quillop_account/api.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/media_api.hpp"
#include "quillop_account/purchase.hpp"
#include "quillop_account/service.hpp"

namespace quillop::quillop_account::devices_api {

namespace {

// A page's rows and its next cursor; anything but an object is a page without either.
struct Page {
  boost::json::array const* rows = nullptr;
  std::optional<std::string> next_cursor;
};

Page page_of(boost::json::value const& answer) {
  Page page;
  auto const* object = answer.if_object();
  if (object == nullptr) return page;
  if (auto const* items = object->if_contains("items")) page.rows = items->if_array();
  if (auto const* cursor = object->if_contains("nextCursor"); cursor && cursor->is_string() && !cursor->as_string().empty())
    page.next_cursor = std::string(cursor->as_string());
  return page;
}

boost::asio::awaitable<std::expected<void, AccountError>> walk(AccountApi const& api, std::string token,
                                                               std::string device_id, bool enabled) {
  std::optional<std::string> cursor;
  for (std::size_t pages = 0; pages < kMaxDevicePages; ++pages) {
    std::string path = "/v1/devices";
    if (cursor) path += "?cursor=" + media_api::encode_query_value(*cursor);
    auto answer = co_await api.call("GET", std::move(path), std::nullopt, token);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    auto const page = page_of(answer->value);
    if (page.rows != nullptr) {
      for (auto const& row : *page.rows) {
        auto const* fields = row.if_object();
        if (fields == nullptr) continue;
        auto const* id = fields->if_contains("deviceId");
        if (id == nullptr || !id->is_string() || id->as_string() != device_id) continue;
        auto const* row_id = fields->if_contains("id");
        if (row_id == nullptr || !row_id->is_string() || row_id->as_string().empty())
          co_return std::unexpected(AccountError::local(AccountErrorCode::invalid_response, kNoRowId));
        auto patching = patch_remote_control(api, std::move(token), std::string(row_id->as_string()), enabled);
        co_return co_await std::move(patching);
      }
    }
    if (!page.next_cursor) break;
    cursor = page.next_cursor;
  }
  co_return std::unexpected(AccountError::local(AccountErrorCode::account_not_found, kNoDeviceRow));
}

}  // namespace

boost::asio::awaitable<std::expected<void, AccountError>> patch_remote_control(AccountApi const& api,
                                                                               std::string token,
                                                                               std::string row_id, bool enabled) {
  boost::json::object body{{"enabled", enabled}};
  auto answer = co_await api.call("PATCH", "/v1/devices/" + purchase::encode_path_segment(row_id) + "/remote-control",
                                  boost::json::value(std::move(body)), std::move(token));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::expected<void, AccountError>{};
}

boost::asio::awaitable<std::expected<void, AccountError>> sync_remote_control_enabled(QuillopAccountManager& manager,
                                                                                      std::string device_id,
                                                                                      bool enabled) {
  AccountOperation<bool> operation = [device_id = std::move(device_id), enabled](
                                         std::string token, std::shared_ptr<AccountApi const> api)
      -> boost::asio::awaitable<std::expected<bool, AccountError>> {
    auto walking = walk(*api, std::move(token), device_id, enabled);
    auto walked = co_await std::move(walking);
    if (!walked) co_return std::unexpected(std::move(walked).error());
    co_return true;
  };
  auto syncing = manager.with_access<bool>(std::move(operation));
  auto synced = co_await std::move(syncing);
  if (!synced) co_return std::unexpected(std::move(synced).error());
  co_return std::expected<void, AccountError>{};
}

}  // namespace quillop::quillop_account::devices_api

namespace quillop::quillop_account {

boost::asio::awaitable<std::expected<void, AccountError>> sync_remote_control_enabled(QuillopAccountService& service,
                                                                                      bool enabled) {
  auto manager = service.manager();
  if (!manager) co_return std::unexpected(std::move(manager).error());
  auto held = *manager;
  auto device = co_await held->current_device_id();
  if (!device) co_return std::unexpected(std::move(device).error());
  auto syncing = devices_api::sync_remote_control_enabled(*held, std::move(*device), enabled);
  co_return co_await std::move(syncing);
}

}  // namespace quillop::quillop_account
