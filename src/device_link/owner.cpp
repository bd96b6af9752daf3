#include "device_link/owner.hpp"

#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "device_link/gates.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"

namespace quillop::device_link {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr std::string_view kNoAddress = "[device-link] 未取得拨号地址（未登录或基址不可用）";

std::string payload_text(protocol::Envelope const& envelope) {
  return json::serialize(envelope.payload ? *envelope.payload : boost::json::value(nullptr));
}

class Owner;

// How the reader of the online connection reaches the owner while it waits with nothing
// queued: it then routes a message itself and writes the answer decided on the spot at once,
// which is the order the channel would have given (nothing is ahead of the message) without the
// round through it. Set only while the owner waits in its online loop; cleared, whatever ends
// the connection, before the owner can go.
struct ReaderShortcut {
  Owner* waiting = nullptr;
};

class Owner {
 public:
  Owner(OwnerContext context, runtime::Receiver<OwnerEvent> events)
      : context_(std::move(context)), events_(std::move(events)) {}

  asio::awaitable<void> run() {
    std::uint32_t failures = 0;
    bool replaced = false;
    for (;;) {
      bool const enabled =
          gates::remote_control_enabled(gates::read_config_value(context_.inbound.config));
      if (enabled && !replaced) {
        auto const end = co_await run_connection();
        if (end == End::replaced) {
          replaced = true;
        } else if (end == End::failure) {
          co_await back_off(failures);
          if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        }
        continue;
      }
      if (replaced)
        state().set_phase(LinkPhase::replaced, "同一设备身份的另一条连接已接管，暂停自动重连");
      else
        state().set_phase(LinkPhase::disabled, "总开关关闭");
      state().forget_all_controllers();
      for (;;) {
        auto event = co_await next_event(std::nullopt);
        if (event && event->kind == OwnerEvent::Kind::command &&
            event->command == OwnerCommand::enable)
          break;
      }
      replaced = false;
      failures = 0;
    }
  }

 private:
  enum class End { failure, replaced, turned_off };

  DeviceLinkState& state() { return *context_.inbound.state; }
  runtime::Clock& clock() { return *context_.inbound.clock; }

  // The next event for the loop: a command held back during a dial first. Nothing once
  // `deadline` has passed.
  asio::awaitable<std::optional<OwnerEvent>> next_event(std::optional<milliseconds> deadline) {
    if (auto event = ready_event()) co_return event;
    co_return co_await from_channel(deadline);
  }

  // The next event if one is ready now: a held command first.
  std::optional<OwnerEvent> ready_event() {
    if (!held_.empty()) {
      auto event = std::move(held_.front());
      held_.pop_front();
      return event;
    }
    if (auto ready = events_.try_recv()) return std::move(*ready);
    return std::nullopt;
  }

  asio::awaitable<std::optional<OwnerEvent>> from_channel(std::optional<milliseconds> deadline) {
    // A ready event is taken without arming a timer: under a burst most are.
    if (auto ready = events_.try_recv()) co_return std::move(*ready);
    if (!deadline) co_return co_await events_.recv();
    auto got = co_await events_.recv_until(clock(), *deadline);
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

  // The next event of `connection` before `deadline`, holding commands back for later and
  // dropping what belongs to an earlier connection.
  asio::awaitable<std::optional<OwnerEvent>> connection_event(std::uint64_t connection,
                                                              milliseconds deadline) {
    for (;;) {
      auto event = co_await from_channel(deadline);
      if (!event) co_return std::nullopt;
      if (event->kind == OwnerEvent::Kind::command) {
        held_.push_back(std::move(*event));
        continue;
      }
      if (event->connection == connection) co_return event;
    }
  }

  asio::awaitable<void> back_off(std::uint32_t failures) {
    auto const wait = context_.timings.backoff(failures);
    auto const deadline = clock().now() + wait;
    context_.probe->last_backoff_ms.store(wait.count());
    state().set_phase(LinkPhase::backoff, fmt::format("链路不可用，第 {} 次退避后重拨",
                                                      static_cast<std::uint64_t>(failures) + 1));
    for (;;) {
      auto event = co_await next_event(deadline);
      if (!event || event->kind == OwnerEvent::Kind::command) co_return;
    }
  }

  asio::awaitable<End> run_connection() {
    state().set_phase(LinkPhase::connecting, "正在拨号");
    auto const connection = ++connections_;
    unsent_.clear();
    watching_room_ = false;
    context_.probe->dials.fetch_add(1);
    std::optional<std::string> address;
    if (auto token = co_await context_.relay.access_token())
      if (auto base = context_.relay.base_url()) address = dial_address(*base, *token);
    if (!address) {
      log::unified_log(log::LogLevel::debug, std::string(kNoAddress));
      co_return End::failure;
    }
    auto endpoint = parse_relay_address(*address);
    address.reset();
    if (!endpoint) {
      log::unified_log(log::LogLevel::warn, "[device-link] 拨号失败：" + endpoint.error());
      co_return End::failure;
    }
    auto const executor = co_await asio::this_coro::executor;
    auto socket = RelaySocket::create(executor, std::move(*endpoint), context_.socket);
    // Whatever ends the connection, nothing of it stays reachable.
    struct Teardown {
      DeviceLinkState& state;
      std::shared_ptr<RelaySocket> socket;
      std::shared_ptr<ReaderShortcut> shortcut;
      std::shared_ptr<asio::cancellation_signal> ticker{};
      ~Teardown() {
        shortcut->waiting = nullptr;
        state.detach_outbox();
        state.forget_all_controllers();
        socket->cut();
        if (ticker) ticker->emit(asio::cancellation_type::terminal);
      }
    } teardown{state(), socket, std::make_shared<ReaderShortcut>()};

    auto sender = events_sender();
    asio::co_spawn(executor, dial_task(socket, connection, sender), asio::detached);
    auto dialled =
        co_await connection_event(connection, clock().now() + context_.timings.dial_timeout);
    if (!dialled) {
      log::unified_log(log::LogLevel::warn, "[device-link] 拨号超时");
      co_return End::failure;
    }
    if (dialled->kind != OwnerEvent::Kind::dialled) co_return End::failure;
    if (!dialled->text.empty()) {
      log::unified_log(log::LogLevel::warn, "[device-link] 拨号失败：" + dialled->text);
      co_return End::failure;
    }
    asio::co_spawn(executor, read_task(socket, connection, sender, teardown.shortcut),
                   asio::detached);

    // Counted from the hello's write: taken just before it, so that a write that returns later
    // than the relay has read the hello does not move the deadline past what the relay saw.
    auto const handshake_deadline = clock().now() + context_.timings.handshake_timeout;
    if (!co_await socket->write_text(hello().encode())) co_return End::failure;
    for (;;) {
      auto event = co_await connection_event(connection, handshake_deadline);
      if (!event) co_return End::failure;
      if (event->kind != OwnerEvent::Kind::text && event->kind != OwnerEvent::Kind::other)
        co_return End::failure;
      if (event->kind != OwnerEvent::Kind::text || event->oversized) continue;
      auto envelope = protocol::Envelope::try_parse(event->text);
      if (!envelope) continue;
      if (envelope->kind == "hello-ack") break;
      if (envelope->kind == "relay-error") {
        log::unified_log(log::LogLevel::warn,
                         "[device-link] 握手期中继报错：" + payload_text(*envelope));
        co_return End::failure;
      }
    }

    // The first ping is one period after coming online; the ticker's first deadline is fixed
    // before the phase shows online, so whoever sees the phase can count from it.
    auto ticker = std::make_shared<asio::cancellation_signal>();
    teardown.ticker = ticker;
    asio::co_spawn(executor,
                   ping_task(ticker, clock(), clock().now() + context_.timings.ping_period,
                             context_.timings.ping_period, connection, sender),
                   asio::bind_cancellation_slot(ticker->slot(), asio::detached));
    unanswered_ = 0;
    state().attach_outbox(connection);
    state().set_phase(LinkPhase::online, "隧道就绪");
    state().request_push_now();
    log::unified_log(log::LogLevel::info,
                     fmt::format("[device-link] 中继链已建立（{}）", context_.inbound.device_id));
    for (;;) {
      // While more events are ready, the answers they bring gather and leave together; they
      // are released as soon as the owner would wait.
      auto event = ready_event();
      if (!event) {
        socket->release_writes();
        teardown.shortcut->waiting = this;
        event = co_await next_event(std::nullopt);
        teardown.shortcut->waiting = nullptr;
        socket->gather_writes();
      }
      if (!event) continue;
      if (event->kind == OwnerEvent::Kind::command) {
        if (event->command != OwnerCommand::disable) continue;
        state().send(protocol::Envelope::of("presence-set")
                         .with_payload(boost::json::object{{"remoteControlEnabled", false}}));
        inbound::close_all_controllers(state(), "toggle-off");
        co_await write_queued(*socket, connection);
        co_return End::turned_off;
      }
      if (event->connection != connection) continue;
      switch (event->kind) {
        case OwnerEvent::Kind::frame:
          write_or_keep(executor, socket, connection, event->frame.encode());
          break;
        case OwnerEvent::Kind::writable:
          watching_room_ = false;
          if (!event->text.empty()) co_return End::failure;
          write_or_keep(executor, socket, connection, std::nullopt);
          break;
        case OwnerEvent::Kind::text:
          if (!event->oversized) route(event->text, nullptr);
          break;
        case OwnerEvent::Kind::closed:
          co_return event->close_code == kReplacedCloseCode ? End::replaced : End::failure;
        case OwnerEvent::Kind::read_failed:
          log::unified_log(log::LogLevel::warn, "[device-link] 传输错误：" + event->text);
          co_return End::failure;
        case OwnerEvent::Kind::ended:
          co_return End::failure;
        case OwnerEvent::Kind::ping_tick:
          if (unanswered_ > 1) {
            inbound::close_all_controllers(state(), "transport-timeout");
            co_await write_queued(*socket, connection);
            co_return End::failure;
          }
          ++unanswered_;
          state().send(protocol::Envelope::of("ping").with_id(protocol::next_frame_id()));
          break;
        default:
          break;
      }
    }
  }

  // Routes one message of the online connection. An invoke's answer decided on the spot goes
  // straight to `direct` when given (and it can take it), else through the outbox.
  void route(std::string const& text, RelaySocket* direct) {
    auto envelope = protocol::Envelope::try_parse(text);
    if (!envelope) return;
    auto const& kind = envelope->kind;
    if (kind == "pong") {
      unanswered_ = 0;
    } else if (kind == "invoke") {
      auto answer = inbound::invoke_answer(context_.inbound, *envelope);
      if (answer && !(direct && direct->write_text_now(answer->encode())))
        state().send(std::move(*answer));
    } else if (kind == "link-open")
      inbound::open_link(context_.inbound, *envelope);
    else if (kind == "relay-error")
      log::unified_log(log::LogLevel::warn, "[device-link] 中继报错：" + payload_text(*envelope));
    else if (kind == "presence-changed")
      log::unified_log(log::LogLevel::debug, "[device-link] presence：" + payload_text(*envelope));
  }

  // For the reader, while the owner waits: routes `event` (a text of the online connection) as the
  // loop would, when nothing is queued ahead of it. False when something is: the event must
  // then go through the channel behind it.
  bool route_at_once(OwnerEvent const& event, RelaySocket& socket) {
    if (!held_.empty() || events_.size() != 0 || !unsent_.empty()) return false;
    if (!event.oversized) route(event.text, &socket);
    return true;
  }

  // Writes `text` (when given) behind the frames kept back, writing first those the socket now
  // takes. While its write queue is full, frames are kept back in order and a watch reports
  // when it has room: a relay that stops reading then holds up no write of the loop, which
  // goes on hearing commands, pings and pongs. A connection that can take nothing more is
  // reported by the watch too.
  void write_or_keep(asio::any_io_executor const& executor,
                     std::shared_ptr<RelaySocket> const& socket, std::uint64_t connection,
                     std::optional<std::string> text) {
    if (text) unsent_.push_back(std::move(*text));
    while (!unsent_.empty() && socket->write_text_now(unsent_.front())) unsent_.pop_front();
    if (unsent_.empty() || watching_room_) return;
    watching_room_ = true;
    asio::co_spawn(executor, room_task(socket, connection, events_sender()),
                   asio::detached);
  }

  // Writes the frames queued so far for `connection`, in order, within the final-write bound,
  // and waits until they have left; the first failed write stops it. Commands met on the way
  // are kept for the loop.
  asio::awaitable<void> write_queued(RelaySocket& socket, std::uint64_t connection) {
    socket.bound_writes(context_.timings.final_write);
    bool writing = true;
    for (; writing && !unsent_.empty(); unsent_.pop_front())
      writing = co_await socket.write_text(std::move(unsent_.front()));
    unsent_.clear();
    while (auto event = events_.try_recv()) {
      if (event->kind == OwnerEvent::Kind::command) {
        held_.push_back(std::move(*event));
        continue;
      }
      if (!writing || event->connection != connection || event->kind != OwnerEvent::Kind::frame)
        continue;
      writing = co_await socket.write_text(event->frame.encode());
    }
    if (writing) co_await socket.finish_writes();
  }

  protocol::Envelope hello() const {
    auto const& identity = context_.identity;
    bool const enabled =
        gates::remote_control_enabled(gates::read_config_value(context_.inbound.config));
    return protocol::Envelope::of("hello").with_payload(boost::json::object{
        {"deviceId", identity.device_id},
        {"deviceName", identity.device_name.value_or(std::string(kDefaultDeviceName))},
        {"platform", identity.platform},
        {"appVersion", identity.app_version},
        {"remoteControlEnabled", enabled}});
  }

  runtime::Sender<OwnerEvent> events_sender() const {
    return context_.inbound.state->owner_sender();
  }

  static asio::awaitable<void> dial_task(std::shared_ptr<RelaySocket> socket,
                                         std::uint64_t connection,
                                         runtime::Sender<OwnerEvent> events) {
    OwnerEvent done{.kind = OwnerEvent::Kind::dialled, .connection = connection};
    try {
      done.text = co_await socket->dial();
    } catch (std::exception const& failure) {
      done.text = failure.what();
    }
    (void)events.try_send(std::move(done));
  }

  // Tells the owner when `socket` may take frames again, or that it can take none.
  static asio::awaitable<void> room_task(std::shared_ptr<RelaySocket> socket,
                                         std::uint64_t connection,
                                         runtime::Sender<OwnerEvent> events) {
    bool const room = co_await socket->wait_for_room();
    (void)events.try_send(OwnerEvent{
        .kind = OwnerEvent::Kind::writable, .connection = connection, .text = room ? "" : "closed"});
  }

  // Ticks at `first`, then every `period` (absolute deadlines: a late wake-up does not shift
  // the schedule), until cancelled or the channel refuses.
  static asio::awaitable<void> ping_task(std::shared_ptr<asio::cancellation_signal> keep_alive,
                                         runtime::Clock& clock, milliseconds first,
                                         milliseconds period, std::uint64_t connection,
                                         runtime::Sender<OwnerEvent> events) {
    (void)keep_alive;
    auto next = first;
    try {
      for (;;) {
        co_await clock.sleep_until(next);
        if (!events.try_send(
                OwnerEvent{.kind = OwnerEvent::Kind::ping_tick, .connection = connection}))
          co_return;
        next += period;
        if (next <= clock.now()) next = clock.now() + period;
      }
    } catch (boost::system::system_error const&) {
      // Cancelled with its connection.
    }
  }

  // A text is routed here at once while the owner waits with nothing queued (see
  // ReaderShortcut); everything else goes through the channel, in order.
  static asio::awaitable<void> read_task(std::shared_ptr<RelaySocket> socket,
                                         std::uint64_t connection,
                                         runtime::Sender<OwnerEvent> events,
                                         std::shared_ptr<ReaderShortcut> shortcut) {
    for (;;) {
      OwnerEvent event;
      try {
        event = co_await socket->read_message(protocol::kMaxFrameBytes);
      } catch (std::exception const& failure) {
        event = {.kind = OwnerEvent::Kind::read_failed, .text = failure.what()};
      }
      event.connection = connection;
      if (event.kind == OwnerEvent::Kind::text && shortcut->waiting &&
          shortcut->waiting->route_at_once(event, *socket))
        continue;
      bool const last =
          event.kind != OwnerEvent::Kind::text && event.kind != OwnerEvent::Kind::other;
      if (!events.try_send(std::move(event)) || last) co_return;
    }
  }

  OwnerContext context_;
  runtime::Receiver<OwnerEvent> events_;
  std::deque<OwnerEvent> held_;  // taken before the channel, in order
  std::uint64_t connections_ = 0;
  std::uint32_t unanswered_ = 0;  // pings of the online connection not answered yet
  // Encoded frames of the online connection that its socket could not take yet, in order, and
  // whether a watch for its room runs.
  std::deque<std::string> unsent_;
  bool watching_room_ = false;
};

}  // namespace

std::optional<std::string> dial_address(std::string_view base_url, std::string_view token) {
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) return std::nullopt;
  std::string_view const scheme = base_url.starts_with("https") ? "wss" : "ws";
  std::string_view host = base_url;
  while (host.starts_with("https://")) host.remove_prefix(8);
  while (host.starts_with("http://")) host.remove_prefix(7);
  while (host.ends_with('/')) host.remove_suffix(1);
  std::string address = fmt::format("{}://{}/device-link?access_token=", scheme, host);
  static constexpr char digits[] = "0123456789ABCDEF";
  for (unsigned char c : token) {
    bool const plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      address += static_cast<char>(c);
    } else {
      address += '%';
      address += digits[c >> 4];
      address += digits[c & 0x0F];
    }
  }
  return address;
}

asio::awaitable<void> run_owner(OwnerContext context, runtime::Receiver<OwnerEvent> events) {
  Owner owner(std::move(context), std::move(events));
  try {
    co_await owner.run();
  } catch (boost::system::system_error const& failure) {
    if (failure.code() == asio::error::operation_aborted) throw;
    log::unified_log(log::LogLevel::error,
                     fmt::format("[device-link] 中继任务异常结束：{}", failure.what()));
  } catch (std::exception const& failure) {
    log::unified_log(log::LogLevel::error,
                     fmt::format("[device-link] 中继任务异常结束：{}", failure.what()));
  }
}

}  // namespace quillop::device_link
