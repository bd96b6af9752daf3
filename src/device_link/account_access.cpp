#include "device_link/account_access.hpp"

#include "quillop_account/api.hpp"
#include "quillop_account/devices_api.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/service.hpp"

namespace quillop::device_link {
namespace {

boost::asio::awaitable<std::optional<std::string>> relay_token(
    std::shared_ptr<quillop_account::QuillopAccountService> service) {
  auto manager = service->manager();
  if (!manager) co_return std::nullopt;
  quillop_account::AccountOperation<std::string> hand_back =
      [](std::string token, std::shared_ptr<quillop_account::AccountApi const>)
      -> boost::asio::awaitable<std::expected<std::string, quillop_account::AccountError>> {
    co_return token;
  };
  auto token = co_await (*manager)->with_access<std::string>(std::move(hand_back));
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

}  // namespace

RelayAccess relay_access(std::shared_ptr<quillop_account::QuillopAccountService> service) {
  return {.access_token = [service] { return relay_token(service); },
          .base_url = [service]() -> std::optional<std::string> {
            auto manager = service->manager();
            if (!manager) return std::nullopt;
            return (*manager)->api()->base_url();
          }};
}

boost::asio::awaitable<std::expected<void, std::string>> sync_remote_control(
    std::shared_ptr<quillop_account::QuillopAccountService> service, bool enabled) {
  auto done = co_await quillop_account::sync_remote_control_enabled(*service, enabled);
  if (!done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace quillop::device_link
