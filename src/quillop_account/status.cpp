// The account status: which sign-in methods the service offers, and, with a usable stored
// session, the user and the membership looked up at the same time.
#include <filesystem>
#include <utility>

#include "quillop_account/api_decode.hpp"
#include "quillop_account/manager.hpp"
#include "text/white_space.hpp"

namespace quillop::quillop_account {

namespace {

struct Membership {
  AccountMembership membership;
  std::optional<AccountDeviceSlots> device_slots;
};

Membership membership_of(wire::WireSubscriptionResponse const& answer) {
  Membership out;
  if (answer.subscription && answer.subscription->status != std::optional<std::string>("canceled")) {
    auto const& subscription = *answer.subscription;
    out.membership.free = false;
    if (subscription.plan) {
      out.membership.plan_code = subscription.plan->code;
      out.membership.plan_name = subscription.plan->name;
    }
    out.membership.period_end = subscription.period_end.text;
    out.membership.status = subscription.status;
  }
  if (answer.device_slots)
    out.device_slots = AccountDeviceSlots{.quota = answer.device_slots->quota,
                                          .used = answer.device_slots->used,
                                          .plan_code = answer.device_slots->plan_code};
  return out;
}

template <class Wire>
boost::asio::awaitable<std::expected<Wire, AccountError>> get_record(std::shared_ptr<AccountApi const> api,
                                                                     std::string path,
                                                                     std::optional<std::string> bearer) {
  auto answer = co_await api->call("GET", std::move(path), std::nullopt, std::move(bearer));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return api_decode::typed<Wire>(*answer);
}

struct UserLookup {
  std::expected<AccountUser, AccountError> user = std::unexpected(AccountError{});
  std::string token;  // the token of the answered attempt
};

boost::asio::awaitable<UserLookup> look_up_user(std::shared_ptr<QuillopAccountManager> manager) {
  AccountOperation<AccountUser> operation = [](std::string token, std::shared_ptr<AccountApi const> api)
      -> boost::asio::awaitable<std::expected<AccountUser, AccountError>> {
    auto me = co_await get_record<wire::WireMeResponse>(std::move(api), "/v1/me", std::move(token));
    if (!me) co_return std::unexpected(std::move(me).error());
    co_return wire::to_account_user(me->user);
  };
  UserLookup out;
  auto looking = manager->with_access<AccountUser>(std::move(operation), &out.token);
  out.user = co_await std::move(looking);
  co_return out;
}

boost::asio::awaitable<std::expected<Membership, AccountError>> look_up_membership(
    std::shared_ptr<QuillopAccountManager> manager) {
  AccountOperation<Membership> operation = [](std::string token, std::shared_ptr<AccountApi const> api)
      -> boost::asio::awaitable<std::expected<Membership, AccountError>> {
    auto answer =
        co_await get_record<wire::WireSubscriptionResponse>(std::move(api), "/v1/subscriptions/current", std::move(token));
    if (!answer) co_return std::unexpected(std::move(answer).error());
    co_return membership_of(*answer);
  };
  auto looking = manager->with_access<Membership>(std::move(operation));
  co_return co_await std::move(looking);
}

}  // namespace

boost::asio::awaitable<AccountStatus> QuillopAccountManager::status() {
  auto self = shared_from_this();
  // The file is read on the pool while the providers' request is out: neither depends on the
  // other, so the pool's round trip costs no time of its own.
  auto read_file = [](runtime::Runtime* runtime, std::filesystem::path path)
      -> boost::asio::awaitable<std::expected<QuillopCredentialStore, AccountError>> {
    auto reading = runtime->spawn_blocking([path = std::move(path)] { return store::read_store(path); });
    co_return co_await std::move(reading);
  };
  auto reading = context_.runtime->spawn(read_file(context_.runtime, context_.store_path));
  auto providers = co_await get_record<wire::WireProvidersResponse>(context_.api, "/v1/auth/providers", std::nullopt);
  auto stored = co_await reading.join();
  QuillopCredentialStore record;
  if (stored && *stored) record = std::move(**stored);

  AccountStatus status;
  if (providers) {
    bool password = false;
    bool wechat = false;
    for (auto const& provider : providers->providers) {
      if (provider.type == "password" && provider.enabled) password = true;
      if (provider.type == "wechat" && provider.enabled) wechat = true;
    }
    status.password_login_enabled = password;
    status.wechat_enabled = wechat;
  }

  if (!record.refresh_token || text::is_blank(*record.refresh_token)) {
    status.last_auth_error = record.last_auth_error;
    co_return status;
  }

  // Both lookups at once: the membership as a task of its own, the user here.
  auto membership_task = context_.runtime->spawn(look_up_membership(self));
  auto user = co_await look_up_user(self);
  auto joined = co_await membership_task.join();
  std::expected<Membership, AccountError> membership = std::unexpected(AccountError{});
  if (joined) membership = std::move(*joined);

  if (user.user) {
    status.logged_in = true;
    status.user = std::move(*user.user);
    status.membership = membership ? membership->membership : AccountMembership{};
    if (membership) status.device_slots = membership->device_slots;
    co_return status;
  }
  auto error = std::move(user.user).error();
  if (error.code == AccountErrorCode::session_expired) {
    co_await drop_session_refused_with(std::move(user.token));
    status.last_auth_error = std::move(error);
    co_return status;
  }
  status.logged_in = true;
  status.user = record.user;
  if (membership) {
    status.membership = membership->membership;
    status.device_slots = membership->device_slots;
  }
  status.last_auth_error = std::move(error);
  co_return status;
}

}  // namespace quillop::quillop_account
