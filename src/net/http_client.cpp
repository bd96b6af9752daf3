#include "net/http_client.hpp"

#include "text/case_mapping.hpp"
#include "net/caller_secret.hpp"

#include "runtime/clock.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>

namespace quillop::net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Outcome = std::expected<Response, Failure>;

namespace {

constexpr std::string_view stopped_text = "the HTTP client stopped";

// An awaiter that goes straight on to its next request, answered at once again, is handed that
// answer from inside the hand-over of the one before. Past a few levels on one thread's stack
// the hand-over is left to the outermost one, which runs it once the stack has unwound to it:
// the stack stays bounded, and the answer still reaches its awaiter on this thread, without a
// turn through the queue that would wake another worker.
thread_local int nested_deliveries = 0;  // hand-overs running on this thread, one inside the other
constexpr int inline_delivery_limit = 64;

std::deque<std::move_only_function<void()>>& deferred_deliveries() {
  thread_local std::deque<std::move_only_function<void()>> deferred;
  return deferred;
}

struct NestedDelivery {
  NestedDelivery() { ++nested_deliveries; }
  ~NestedDelivery() { --nested_deliveries; }
  NestedDelivery(NestedDelivery const&) = delete;
  NestedDelivery& operator=(NestedDelivery const&) = delete;
};

// Wrapped into a function object only when it has to wait, so an answer handed over at once
// costs no allocation.
template <class Run>
void hand_over(Run run) {
  if (nested_deliveries >= inline_delivery_limit) {
    deferred_deliveries().emplace_back(std::move(run));
    return;
  }
  bool const outermost = nested_deliveries == 0;
  {
    NestedDelivery const nested;
    run();
  }
  if (!outermost) return;
  auto& deferred = deferred_deliveries();
  while (!deferred.empty()) {
    auto next = std::move(deferred.front());
    deferred.pop_front();
    NestedDelivery const nested;
    next();
  }
}
// Finished easy handles kept for reuse; more than this many idle ones are freed.
constexpr std::size_t idle_handle_limit = 256;

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (text::equal_ignoring_ascii_case(host, "localhost") || host == "[::1]") return true;
  if (host.size() > 10 && text::equal_ignoring_ascii_case(host.substr(host.size() - 10), ".localhost")) return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool is_caller_secret_line(std::string_view line) {
  auto const name = kCallerSecretHeader;
  return line.size() > name.size() && line[name.size()] == ':' &&
         text::equal_ignoring_ascii_case(line.substr(0, name.size()), name);
}

bool targets_loopback(std::string const& url) { return is_loopback_host(connect_host(url)); }

bool is_idempotent(std::string_view method) {
  for (std::string_view safe : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"})
    if (method == safe) return true;
  return false;
}

// One request on its way through the multi handle. Lives on the client's strand.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  Request request;
  curl_slist* header_lines = nullptr;
  curl_slist* connect_lines = nullptr;  // `Request::connect_to`
  char error[CURL_ERROR_SIZE] = {};
  Response response;
  std::size_t body_bytes = 0;
  bool connected = false;  // a connection was made or reused and the request is about to go
  bool head_done = false;  // the final answer's head has arrived
  bool ended_at_head = false;  // `only_on_success` and a refusal: complete at its head
  // The head being read: the first length it gives, whether another disagrees, whether its
  // body is transfer-coded (which then frames it, whatever the lengths say).
  std::optional<std::string> announced_length;
  bool lengths_disagree = false;
  bool transfer_coded = false;
  std::optional<std::string> body_refusal;  // why the client itself stopped the body
  std::string upload_chunk;
  std::size_t upload_offset = 0;
  bool upload_done = false;
  // The receiver asked for a pause: chunks curl offers are left with curl until resumed.
  bool paused = false;
  // Steady time of the peer's last sign of life, for `Request::idle_limit`.
  std::chrono::milliseconds last_activity{};
  runtime::Clock* clock = nullptr;  // set only for a request with an idle limit
  // Ends the idle watch; shared with it so the signal outlives the watch's last look at it.
  std::shared_ptr<asio::cancellation_signal> idle_watch_stop;

  std::move_only_function<void(ErrorCode, Outcome)> completion;
  asio::any_io_executor completion_executor;
  asio::cancellation_slot cancellation;
};

FailureStage stage_reached(Transfer const& transfer) {
  if (transfer.head_done) return FailureStage::body;
  if (transfer.connected) return FailureStage::exchange;
  return FailureStage::connect;
}

// The outcome of a transfer curl has finished with `code`. Pure: decides from what the
// transfer recorded, so each class stays the same whatever curl's wording.
Outcome classify(Transfer& transfer, CURLcode code) {
  if (code == CURLE_OK || transfer.ended_at_head) return std::move(transfer.response);
  std::string message;
  if (transfer.body_refusal)
    message = *transfer.body_refusal;
  else if (transfer.error[0] != '\0')
    message = std::string(trim_http_blanks(transfer.error));
  else
    message = curl_easy_strerror(code);
  auto stage = stage_reached(transfer);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (!transfer.head_done) stage = FailureStage::connect;
      break;
    default:
      break;
  }
  return std::unexpected(Failure{stage, std::move(message), stage == FailureStage::body ? transfer.response.status : 0});
}

void note_activity(Transfer& transfer) {
  if (transfer.clock != nullptr) transfer.last_activity = transfer.clock->now();
}

// Notes what a head field says about the length of the body that follows it.
void note_framing(Transfer& transfer, std::string_view name, std::string_view value) {
  if (text::equal_ignoring_ascii_case(name, "transfer-encoding")) {
    transfer.transfer_coded = true;
    return;
  }
  if (!text::equal_ignoring_ascii_case(name, "content-length")) return;
  // A field may list the length more than once; each listed length must be the same one.
  for (;;) {
    auto const comma = value.find(',');
    auto const length = trim_http_blanks(value.substr(0, comma));
    if (!transfer.announced_length)
      transfer.announced_length = std::string(length);
    else if (*transfer.announced_length != length)
      transfer.lengths_disagree = true;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Whether the final head just read frames its body by two different lengths. curl would read
// it by one of them; a peer (or a box between) that reads the other then sends a different
// body, and a different start of the next answer on the connection. A head that is followed
// by no body (an answer to HEAD, a 204, a 304) or whose body is transfer-coded is framed by
// that alone.
bool frames_body_two_ways(Transfer const& transfer, long code) {
  if (!transfer.lengths_disagree || transfer.transfer_coded) return false;
  return code != 204 && code != 304 && transfer.request.method != "HEAD";
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  note_activity(transfer);
  std::string_view line(data, size * count);
  // curl hands over a chunked body's trailer fields here too, after the final head: they
  // are not the head's lines, and may not stand beside or over them.
  if (transfer.head_done) return line.size();
  if (line.starts_with("HTTP/")) {
    // A new head (after a 1xx one, say): only the final one's lines are kept.
    transfer.response.headers.clear();
    transfer.announced_length.reset();
    transfer.lengths_disagree = transfer.transfer_coded = false;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return line.size();
    bool const ends_at_head =
        transfer.request.read_body == Request::BodyReading::only_on_success && (code < 200 || code > 299);
    // A refusal that ends at its head has no body to read either way (and its connection is
    // not kept). Otherwise the answer fails before its head counts as arrived; curl closes a
    // connection whose exchange it did not finish.
    if (!ends_at_head && frames_body_two_ways(transfer, code)) {
      transfer.body_refusal = "the answer gives its body two different lengths";
      return 0;
    }
    transfer.head_done = true;
    transfer.response.status = static_cast<unsigned>(code);
    if (ends_at_head) {
      transfer.ended_at_head = true;
      return 0;  // stops the transfer; classify() sees `ended_at_head`
    }
    if (transfer.request.on_head && !transfer.request.on_head(transfer.response)) {
      transfer.body_refusal = "the receiver refused the answer's head";
      return 0;
    }
    return line.size();
  }
  // A line that begins with a blank is the obsolete folded form: it continues the value of
  // the field before it, joined by one space, and names no field of its own.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !transfer.response.headers.empty()) {
    auto& value = transfer.response.headers.back().second;
    if (auto const more = trim_http_blanks(line); !more.empty()) {
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return line.size();
  }
  auto const colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto const& [name, value] = transfer.response.headers.emplace_back(std::string(trim_http_blanks(line.substr(0, colon))),
                                                                       std::string(trim_http_blanks(line.substr(colon + 1))));
    note_framing(transfer, name, value);
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // What follows a switch of protocols nobody asked for is that protocol's bytes, not the
  // body of an answer: no final head came.
  if (!transfer.head_done) {
    transfer.body_refusal = "the peer sent no final answer head";
    return CURL_WRITEFUNC_ERROR;
  }
  // curl keeps a chunk refused with a pause and offers it again once resumed.
  if (transfer.paused) return CURL_WRITEFUNC_PAUSE;
  note_activity(transfer);
  std::string_view chunk(data, size * count);
  transfer.body_bytes += chunk.size();
  if (transfer.body_bytes > transfer.request.body_limit) {
    transfer.body_refusal = fmt::format("the answer's body is longer than {} bytes", transfer.request.body_limit);
    return CURL_WRITEFUNC_ERROR;
  }
  if (transfer.request.on_body_chunk) {
    switch (transfer.request.on_body_chunk(chunk)) {
      case ChunkAnswer::more:
        break;
      case ChunkAnswer::pause:
        if (!transfer.request.body_valve) {
          transfer.body_refusal = "the receiver asked for a pause without a valve to resume it";
          return CURL_WRITEFUNC_ERROR;
        }
        transfer.paused = true;
        break;
      case ChunkAnswer::stop:
        transfer.body_refusal = "the receiver stopped reading the answer's body";
        return CURL_WRITEFUNC_ERROR;
    }
    return chunk.size();
  }
  transfer.response.body.append(chunk);
  return chunk.size();
}

size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  note_activity(transfer);
  while (transfer.upload_offset >= transfer.upload_chunk.size()) {
    if (transfer.upload_done) return 0;
    auto next = transfer.request.next_request_chunk();
    if (!next) {
      transfer.upload_done = true;
      return 0;
    }
    transfer.upload_chunk = std::move(*next);
    transfer.upload_offset = 0;
  }
  auto const length = std::min(size * count, transfer.upload_chunk.size() - transfer.upload_offset);
  std::memcpy(buffer, transfer.upload_chunk.data() + transfer.upload_offset, length);
  transfer.upload_offset += length;
  return length;
}

int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  // A socket curl asked to have watched. The descriptor never owns the fd: curl closes it,
  // after telling us to stop watching.
  struct Watch {
    Watch(asio::strand<asio::io_context::executor_type> const& strand, curl_socket_t fd)
        : descriptor(strand), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;  // a read wait is pending
    bool writing = false;
    bool removed = false;
  };

  struct Delivery {
    std::unique_ptr<Transfer> transfer;
    ErrorCode error;
    Outcome outcome;
  };

  Impl(asio::io_context& io, runtime::Clock& clock) : io(io), clock(clock), strand(asio::make_strand(io)), timer(strand) {
    initialise_curl_once();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    // Only reached without a shutdown when the io_context stopped before it could run one:
    // nothing runs on the strand any more, and what awaited is being destroyed with it.
    std::vector<Delivery> dropped;
    release_curl(dropped);
  }

  // Constant after construction.
  asio::io_context& io;
  runtime::Clock& clock;
  asio::strand<asio::io_context::executor_type> strand;

  // Any thread.
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::uint64_t> next_id{1};

  // On the strand.
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  bool timer_waiting = false;  // a wait on `timer` is pending and not cancelled
  bool action_posted = false;  // an immediate timeout action is queued on the strand
  bool starting = false;  // `start` is adding a transfer and acts for curl right after
  std::optional<std::chrono::steady_clock::time_point> timer_wanted;  // when curl wants its timeout
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::vector<CURL*> idle;

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Impl*>(self)->on_socket(fd, what);
    return 0;
  }

  static int timer_callback(CURLM*, long timeout_ms, void* self) {
    static_cast<Impl*>(self)->on_timer(timeout_ms);
    return 0;
  }

  void on_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto found = watches.find(fd); found != watches.end()) {
        forget(*found->second);
        watches.erase(found);
      }
      return;
    }
    auto& watch = watches[fd];
    if (!watch) {
      watch = std::make_shared<Watch>(strand, fd);
      ErrorCode error;
      watch->descriptor.assign(fd, error);
      if (error) {
        // The transfer then ends by its deadline; nothing else can watch this socket.
        watches.erase(fd);
        return;
      }
    }
    watch->wanted = what;
    if (what & CURL_POLL_IN) arm(watch, CURL_POLL_IN);
    if (what & CURL_POLL_OUT) arm(watch, CURL_POLL_OUT);
  }

  static void forget(Watch& watch) {
    watch.removed = true;
    // Cancels the pending waits and hands the descriptor back without closing it.
    if (watch.descriptor.is_open()) (void)watch.descriptor.release();
  }

  void arm(std::shared_ptr<Watch> const& watch, int direction) {
    bool& pending = direction == CURL_POLL_IN ? watch->reading : watch->writing;
    if (pending) return;
    pending = true;
    auto const type = direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                                : asio::posix::descriptor_base::wait_write;
    watch->descriptor.async_wait(type, [self = shared_from_this(), watch, direction](ErrorCode error) {
      self->on_ready(watch, direction, error);
    });
  }

  void on_ready(std::shared_ptr<Watch> const& watch, int direction, ErrorCode error) {
    (direction == CURL_POLL_IN ? watch->reading : watch->writing) = false;
    if (watch->removed || multi == nullptr || error == asio::error::operation_aborted) return;
    if ((watch->wanted & direction) == 0) return;
    int const mask = error ? CURL_CSELECT_ERR : direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    int running = 0;
    curl_multi_socket_action(multi, watch->fd, mask, &running);
    collect_finished();
    if (!watch->removed && multi != nullptr && (watch->wanted & direction) != 0) arm(watch, direction);
  }

  // curl moves its timer on nearly every call. Re-arming a kernel timer each time is most of
  // a small exchange's cost, so a pending wait is only moved earlier, never later: when it
  // fires before the time curl wants, it waits again for the rest.
  void on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_wanted.reset();
      return;
    }
    auto const wanted = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    timer_wanted = wanted;
    // "At once" is what curl asks on every new transfer: a turn through the strand's queue
    // answers it without setting a kernel timer. It is posted, never run here, since this
    // runs inside a call into curl.
    if (timeout_ms == 0) {
      // `start` acts right after adding a transfer, which answers this one.
      if (!starting) post_action();
      return;
    }
    if (timer_waiting && timer.expiry() <= wanted) return;
    arm_timer(wanted);
  }

  void post_action() {
    if (action_posted) return;
    action_posted = true;
    asio::post(strand, [self = shared_from_this()] {
      self->action_posted = false;
      self->act_if_due();
    });
  }

  // curl's timeout action, when the time it wants has come; otherwise the timer waits for it.
  void act_if_due() {
    if (multi == nullptr || !timer_wanted) return;
    if (*timer_wanted > std::chrono::steady_clock::now()) {
      if (!timer_waiting || timer.expiry() > *timer_wanted) arm_timer(*timer_wanted);
      return;
    }
    timer_wanted.reset();
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_finished();
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);  // cancels a pending wait, whose handler then does nothing
    timer_waiting = true;
    timer.async_wait([self = shared_from_this()](ErrorCode error) {
      if (error) return;
      self->timer_waiting = false;
      self->act_if_due();
    });
  }

  // Takes the finished transfers out of the multi handle, then resumes their awaiters. The
  // awaiters run last: one may start a request or stop the client from in here.
  void collect_finished() {
    std::vector<Delivery> deliveries;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      auto const code = message->data.result;
      auto owned = take(transfer->id);
      auto outcome = classify(*owned, code);
      deliveries.push_back({std::move(owned), {}, std::move(outcome)});
    }
    deliver(deliveries);
  }

  // Removes the transfer from curl and the table; its easy handle goes back to the idle list.
  std::unique_ptr<Transfer> take(std::uint64_t id) {
    auto found = transfers.find(id);
    if (found == transfers.end()) return nullptr;
    auto transfer = std::move(found->second);
    transfers.erase(found);
    if (transfer->request.body_valve) transfer->request.body_valve->detach();
    if (transfer->idle_watch_stop) transfer->idle_watch_stop->emit(asio::cancellation_type::terminal);
    curl_multi_remove_handle(multi, transfer->easy);
    curl_slist_free_all(transfer->header_lines);
    transfer->header_lines = nullptr;
    curl_slist_free_all(transfer->connect_lines);
    transfer->connect_lines = nullptr;
    // Reset drops every pointer into the transfer; the handle keeps its caches.
    curl_easy_reset(transfer->easy);
    if (idle.size() < idle_handle_limit)
      idle.push_back(transfer->easy);
    else
      curl_easy_cleanup(transfer->easy);
    transfer->easy = nullptr;
    return transfer;
  }

  void deliver(std::vector<Delivery>& deliveries) {
    for (auto& delivery : deliveries) {
      in_flight.fetch_sub(1, std::memory_order_acq_rel);
      auto& transfer = *delivery.transfer;
      auto executor = transfer.completion_executor;
      auto resume = [completion = std::move(transfer.completion), cancellation = transfer.cancellation,
                     error = delivery.error, outcome = std::move(delivery.outcome)]() mutable {
        // The slot belongs to the awaiter's executor: clear it there, before resuming.
        if (cancellation.is_connected()) cancellation.clear();
        completion(error, std::move(outcome));
      };
      // Runs the awaiter inline when its strand is free, which saves a trip through the queue
      // for every small exchange; `hand_over` keeps a run of such exchanges off one deep stack.
      hand_over([executor = std::move(executor), resume = std::move(resume)]() mutable {
        asio::dispatch(executor, std::move(resume));
      });
    }
    deliveries.clear();
  }

  void start(std::unique_ptr<Transfer> transfer) {
    if (multi == nullptr) {
      std::vector<Delivery> refused;
      refused.push_back({std::move(transfer), {}, std::unexpected(Failure{FailureStage::connect, std::string(stopped_text)})});
      deliver(refused);
      return;
    }
    CURL* easy = nullptr;
    if (!idle.empty()) {
      easy = idle.back();
      idle.pop_back();
    } else {
      easy = curl_easy_init();
    }
    transfer->easy = easy;
    // Only an idle limit reads the peer's last sign of life: without one the clock is not read.
    if (transfer->request.idle_limit) {
      transfer->clock = &clock;
      transfer->last_activity = clock.now();
    }
    configure(*transfer);
    auto const id = transfer->id;
    if (transfer->request.body_valve) {
      std::weak_ptr<Impl> weak = shared_from_this();
      transfer->request.body_valve->attach([weak, id] {
        if (auto self = weak.lock()) asio::post(self->strand, [self, id] { self->resume(id); });
      });
    }
    auto const idle_limit = transfer->request.idle_limit;
    std::shared_ptr<asio::cancellation_signal> idle_watch_stop;
    if (idle_limit) transfer->idle_watch_stop = idle_watch_stop = std::make_shared<asio::cancellation_signal>();
    transfers.emplace(id, std::move(transfer));
    // After the emplace: the watch may start running inline, and looks the transfer up.
    if (idle_limit)
      asio::co_spawn(strand, watch_idle(shared_from_this(), id, *idle_limit, idle_watch_stop),
                     asio::bind_cancellation_slot(idle_watch_stop->slot(), asio::detached));
    starting = true;
    auto const added = curl_multi_add_handle(multi, easy);
    starting = false;
    if (added != CURLM_OK) {
      auto owned = take(id);
      std::vector<Delivery> refused;
      refused.push_back({std::move(owned), {}, std::unexpected(Failure{FailureStage::connect, "the request could not be started"})});
      deliver(refused);
      return;
    }
    // curl asks for a zero timer to begin; beginning here saves that turn through the queue.
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    // curl reports its next timeout after acting; should it still want one now, it gets it.
    if (timer_wanted && *timer_wanted <= std::chrono::steady_clock::now()) post_action();
    collect_finished();
  }

  static void configure(Transfer& transfer) {
    CURL* easy = transfer.easy;
    auto const& request = transfer.request;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    // 0 is curl's "no limit" too.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     request.deadline <= Request::no_deadline ? 0L : static_cast<long>(request.deadline.count()));
    // curl sends a request again, on a new connection, when a kept one turns out dead before
    // any answer; for a request that is not idempotent (a turn, a delivery) that could run it
    // twice, so such a request always starts on a connection of its own.
    if (!is_idempotent(request.method)) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (request.connect_timeout)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long>(1, request.connect_timeout->count())));

    bool const loopback = targets_loopback(request.url);
    // An empty proxy turns off the environment's too.
    if (request.proxy == ProxyMode::direct || loopback)
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    else if (request.proxy == ProxyMode::explicit_url) {
      curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy_url.c_str());
      // Set even when empty, so the environment's NO_PROXY does not stand in for it.
      curl_easy_setopt(easy, CURLOPT_NOPROXY, request.no_proxy.c_str());
    }
    // The shared trust and address settings aim outside host names at a test's fakes; a
    // loopback peer (a sidecar, a local service) keeps the system's trust and its own address.
    if (!loopback) {
      if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
      for (auto const& entry : request.connect_to)
        transfer.connect_lines = curl_slist_append(transfer.connect_lines, entry.c_str());
      if (transfer.connect_lines != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer.connect_lines);
    }

    curl_slist* lines = nullptr;
    // A sidecar's port gets its caller secret, and only the one this process holds for it.
    auto const caller_line = caller_secret_line_for(request.url);
    for (auto const& header : request.headers)
      if (!caller_line || !is_caller_secret_line(header)) lines = curl_slist_append(lines, header.c_str());
    if (caller_line) lines = curl_slist_append(lines, caller_line->c_str());
    // No "Expect: 100-continue" pause before a larger body: our peers answer at once.
    lines = curl_slist_append(lines, "Expect:");
    // Nor curl's catch-all Accept line, unless the caller asks for one: the request carries
    // only what its caller put in it.
    bool const accept_given = std::any_of(request.headers.begin(), request.headers.end(), [](std::string const& line) {
      return line.size() >= 7 && text::equal_ignoring_ascii_case(std::string_view(line).substr(0, 7), "accept:");
    });
    if (!accept_given) lines = curl_slist_append(lines, "Accept:");
    bool const streamed = static_cast<bool>(request.next_request_chunk);
    if (streamed || request.body) lines = curl_slist_append(lines, ("Content-Type: " + request.content_type).c_str());
    if (streamed) {
      lines = curl_slist_append(lines, "Transfer-Encoding: chunked");
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_upload);
      curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    transfer.header_lines = lines;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);
  }

  void resume(std::uint64_t id) {
    if (multi == nullptr) return;
    auto found = transfers.find(id);
    if (found == transfers.end() || !found->second->paused) return;
    auto& transfer = *found->second;
    transfer.paused = false;
    note_activity(transfer);
    // May hand over what curl kept at once, and may finish the transfer; curl also asks for
    // a timeout action, which reads on.
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
    collect_finished();
  }

  // Ends the transfer when its peer has been silent for `limit`. Sleeps on the client's
  // clock, so a manual clock drives it in tests; `take` ends it.
  static asio::awaitable<void> watch_idle(std::shared_ptr<Impl> self, std::uint64_t id, std::chrono::milliseconds limit,
                                          std::shared_ptr<asio::cancellation_signal> keep) {
    (void)keep;
    try {
      for (;;) {
        auto found = self->transfers.find(id);
        if (found == self->transfers.end()) co_return;
        auto const& transfer = *found->second;
        auto const now = self->clock.now();
        // A pause is the receiver's silence, not the peer's.
        auto const due = transfer.paused ? now + limit : transfer.last_activity + limit;
        if (!transfer.paused && now >= due) {
          self->expire(id, limit);
          co_return;
        }
        co_await self->clock.sleep_until(due);
      }
    } catch (boost::system::system_error const&) {
      // The transfer ended first.
    }
  }

  void expire(std::uint64_t id, std::chrono::milliseconds limit) {
    if (multi == nullptr) return;
    auto found = transfers.find(id);
    if (found == transfers.end()) return;
    auto const stage = stage_reached(*found->second);
    auto const status = found->second->response.status;
    auto transfer = take(id);
    std::vector<Delivery> expired;
    expired.push_back({std::move(transfer), {},
                       std::unexpected(Failure{stage, fmt::format("no data from the peer for {} ms", limit.count()),
                                               stage == FailureStage::body ? status : 0})});
    deliver(expired);
  }

  // The awaiter was cancelled: the transfer goes at once, and with it its connection, since
  // curl never keeps a connection whose exchange did not finish.
  void abort(std::uint64_t id) {
    if (multi == nullptr) return;
    auto transfer = take(id);
    if (!transfer) return;
    std::vector<Delivery> aborted;
    aborted.push_back({std::move(transfer), asio::error::operation_aborted,
                       std::unexpected(Failure{FailureStage::exchange, "aborted"})});
    deliver(aborted);
  }

  void shutdown() {
    std::vector<Delivery> stopped;
    release_curl(stopped);
    deliver(stopped);
  }

  // Removes every transfer (each gets a stopped failure in `stopped`), frees curl's handles
  // and lets go of every socket.
  void release_curl(std::vector<Delivery>& stopped) {
    if (multi == nullptr) return;
    std::vector<std::uint64_t> ids;
    for (auto const& [id, transfer] : transfers) ids.push_back(id);
    for (auto id : ids) {
      auto const stage = stage_reached(*transfers.at(id));
      auto const status = transfers.at(id)->response.status;
      auto transfer = take(id);
      stopped.push_back({std::move(transfer), {},
                         std::unexpected(Failure{stage, std::string(stopped_text), stage == FailureStage::body ? status : 0})});
    }
    for (auto* easy : idle) curl_easy_cleanup(easy);
    idle.clear();
    // Cleanup closes the cached connections and reports each socket removed.
    curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [fd, watch] : watches) forget(*watch);
    watches.clear();
    timer.cancel();
  }
};

HttpClient::HttpClient(asio::io_context& io) : HttpClient(io, runtime::system_clock()) {}

HttpClient::HttpClient(asio::io_context& io, runtime::Clock& clock) : impl_(std::make_shared<Impl>(io, clock)) {}

void BodyValve::attach(std::function<void()> resumer) {
  std::lock_guard lock(mutex_);
  resumer_ = std::move(resumer);
}

void BodyValve::detach() {
  std::lock_guard lock(mutex_);
  resumer_ = nullptr;
}

void BodyValve::resume() {
  std::function<void()> resumer;
  {
    std::lock_guard lock(mutex_);
    resumer = resumer_;
  }
  if (resumer) resumer();
}

HttpClient::~HttpClient() { stop(); }

std::size_t HttpClient::in_flight() const { return impl_->in_flight.load(std::memory_order_acquire); }

void HttpClient::stop() {
  auto impl = impl_;
  impl->stopping.store(true, std::memory_order_release);
  if (impl->strand.running_in_this_thread() || impl->io.stopped()) {
    impl->shutdown();
    return;
  }
  if (impl->io.get_executor().running_in_this_thread()) {
    // A worker must not wait for the strand; the shutdown is queued behind what runs there.
    asio::post(impl->strand, [impl] { impl->shutdown(); });
    return;
  }
  // Signals also when the io_context drops the job unrun, so this never waits for ever.
  struct Signal {
    std::shared_ptr<std::promise<void>> promise;
    explicit Signal(std::shared_ptr<std::promise<void>> promise) : promise(std::move(promise)) {}
    Signal(Signal&&) noexcept = default;
    ~Signal() {
      if (promise) promise->set_value();
    }
  };
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(impl->strand, [impl, signal = Signal(done)] { impl->shutdown(); });
  finished.wait();
}

asio::awaitable<Outcome> HttpClient::request(Request request) {
  auto impl = impl_;
  if (impl->stopping.load(std::memory_order_acquire))
    co_return std::unexpected(Failure{FailureStage::connect, std::string(stopped_text)});
  auto initiation = [impl](auto handler, Request request) {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = impl->next_id.fetch_add(1, std::memory_order_relaxed);
    transfer->request = std::move(request);
    transfer->completion_executor = asio::get_associated_executor(handler, impl->io.get_executor());
    transfer->cancellation = asio::get_associated_cancellation_slot(handler);
    transfer->completion = std::move(handler);
    impl->in_flight.fetch_add(1, std::memory_order_acq_rel);
    if (transfer->cancellation.is_connected()) {
      auto const id = transfer->id;
      transfer->cancellation.assign([impl, id](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        // Posted, not dispatched: the abort resumes the awaiter, which must not happen
        // inside the signal that is running this handler.
        asio::post(impl->strand, [impl, id] { impl->abort(id); });
      });
    }
    asio::dispatch(impl->strand, [impl, transfer = std::move(transfer)]() mutable { impl->start(std::move(transfer)); });
  };
  auto operation = asio::async_initiate<asio::use_awaitable_t<> const&, void(ErrorCode, Outcome)>(
      std::move(initiation), asio::use_awaitable, std::move(request));
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

void ClientSettings::apply_to(Request& request) const {
  request.proxy = proxy;
  request.proxy_url = proxy_url;
  request.no_proxy = no_proxy;
  request.ca_file = ca_file;
  request.connect_to = connect_to;
  if (timeout) request.deadline = *timeout;
}

Request ClientSettings::request(std::string method, std::string url) const {
  Request out{.method = std::move(method), .url = std::move(url)};
  apply_to(out);
  return out;
}

std::string loopback_url(uint16_t port, std::string_view target) {
  return fmt::format("http://127.0.0.1:{}{}", port, target);
}

std::string_view trim_http_blanks(std::string_view text) {
  auto const first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto const last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string connect_host(std::string const& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return {};
  std::string host;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
      host = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(parsed);
  return host;
}

std::string status_text(unsigned status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

asio::awaitable<std::expected<void, std::string>> tcp_probe(uint16_t port, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(executor, timeout);
  auto on_timeout = [socket, timed_out](ErrorCode error) {
    if (error) return;
    *timed_out = true;
    ErrorCode ignored;
    socket->cancel(ignored);
  };
  timer.async_wait(std::move(on_timeout));
  asio::ip::tcp::endpoint const peer(asio::ip::address_v4::loopback(), port);
  auto [error] = co_await socket->async_connect(peer, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (*timed_out) co_return std::unexpected(std::string("timed out"));
  if (error) co_return std::unexpected(error.message());
  ErrorCode ignored;
  socket->close(ignored);
  co_return std::expected<void, std::string>{};
}

}  // namespace quillop::net
