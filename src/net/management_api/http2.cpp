#include "net/management_api/http2.hpp"

#include "net/management_api/server.hpp"
#include "net/management_api/serving.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>

#include <nghttp2/nghttp2.h>

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillop::net::management_api {

namespace asio = boost::asio;
using serving::Admission;
using serving::Connection;
using serving::Shared;
using serving::use_tuple;

namespace {

// A bound on the streams a caller may have open at once, so its running handlers are bounded
// as a caller's HTTP/1.1 connections are by their number.
constexpr std::uint32_t kConcurrentStreams = 100;
// How much the writer gathers from the session before one write.
constexpr std::size_t kWriteChunk = 64 * 1024;

struct Stream {
  enum class Phase {
    head,          // its header fields are arriving
    body_kept,     // admitted; its JSON body is gathered
    body_dropped,  // admitted; a body it may send is ignored
    body_refused,  // refused; its body is dropped, and the refusal sent once it has ended
    running,       // its handler runs
    answered,      // its answer is submitted
  };

  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  std::int32_t id;
  Phase phase = Phase::head;
  std::string method;
  std::string target;
  std::vector<std::string> authorities;
  std::vector<std::pair<std::string, std::string>> headers;  // the regular fields
  std::size_t head_size = 0;
  bool head_too_large = false;
  bool request_ended = false;  // the caller sent its last frame
  Route const* route = nullptr;
  Request request;
  Answer refusal;                            // held while `body_refused`
  std::size_t body_seen = 0;                 // what a refused stream's body has brought
  std::shared_ptr<DisconnectNotice> notice;  // set while its handler runs
  std::string answer_body;
  std::size_t answer_sent = 0;
};

std::string lower_case(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}

// One HTTP/2 connection's protocol state, shared by its reading loop, its writer and its
// running handlers; everything here runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Connection& connection, std::shared_ptr<Shared const> shared)
      : connection_(&connection), shared_(std::move(shared)) {}
  Session(Session const&) = delete;
  Session& operator=(Session const&) = delete;
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  // Creates the protocol session and queues this side's settings. False when the library
  // could not.
  bool open();
  // Takes in what the caller sent. False when the protocol failed: what the session queued
  // (GOAWAY) is still to be written, then the connection ends.
  bool take_in(std::string_view bytes);
  bool wants_more() const {
    return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
  }
  bool closing() const { return closing_; }

  asio::awaitable<void> write_until_done();
  void wake_writer() { wake_writer_.notify_one(); }
  // The reading loop has ended: the writer stops once it has written what is queued, and
  // every running handler's caller counts as gone.
  void end();
  // The connection is about to go: nothing here touches it any more.
  void detach() { connection_ = nullptr; }
  // The deadline for what the connection waits on now.
  void rearm_deadline();

 private:
  static int on_begin_headers(nghttp2_session*, nghttp2_frame const* frame, void* self);
  static int on_header(nghttp2_session*, nghttp2_frame const* frame, std::uint8_t const* name,
                       std::size_t name_size, std::uint8_t const* value, std::size_t value_size,
                       std::uint8_t flags, void* self);
  static int on_frame_received(nghttp2_session*, nghttp2_frame const* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                           std::uint8_t const* data, std::size_t size, void* self);
  static int on_frame_sent(nghttp2_session*, nghttp2_frame const* frame, void* self);
  static int on_stream_closed(nghttp2_session*, std::int32_t stream_id, std::uint32_t error,
                              void* self);
  static ssize_t read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                             std::size_t size, std::uint32_t* flags, nghttp2_data_source* source,
                             void* self);

  Stream* find(std::int32_t stream_id) {
    auto found = streams_.find(stream_id);
    return found == streams_.end() ? nullptr : found->second.get();
  }
  void admit(Stream& stream);
  void request_ended(Stream& stream);
  void submit(Stream& stream, Answer answer);
  // Answers the stream, says GOAWAY and reads nothing more: the caller is not one this
  // server serves, or its head could not be taken.
  void refuse_caller(Stream& stream, Answer answer);
  static asio::awaitable<void> run(std::shared_ptr<Session> self, std::int32_t stream_id,
                                   Route const* route, Request request);

  Connection* connection_;  // null once detached
  std::shared_ptr<Shared const> shared_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  runtime::Notify wake_writer_;
  std::size_t running_ = 0;
  bool closing_ = false;  // flush what is queued, then close
  bool writing_ = false;
  bool ended_ = false;
};

bool Session::open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_received);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::on_frame_sent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_closed);
  int const created = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return false;
  }
  nghttp2_settings_entry const settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kConcurrentStreams},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

bool Session::take_in(std::string_view bytes) {
  auto const taken = nghttp2_session_mem_recv(
      session_, reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
  if (taken < 0) {
    closing_ = true;
    return false;
  }
  return true;
}

asio::awaitable<void> Session::write_until_done() {
  std::string out;
  for (;;) {
    co_await wake_writer_.notified();
    if (connection_ == nullptr) co_return;
    for (;;) {
      out.clear();
      while (out.size() < kWriteChunk) {
        std::uint8_t const* data = nullptr;
        auto const size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) co_return;
        if (size == 0) break;
        out.append(reinterpret_cast<char const*>(data), static_cast<std::size_t>(size));
      }
      if (out.empty() || connection_ == nullptr) break;
      writing_ = true;
      connection_->deadline.expires_after(shared_->timings.write_timeout);
      auto [ec, n] = co_await asio::async_write(connection_->socket, asio::buffer(out), use_tuple);
      writing_ = false;
      if (ec || connection_ == nullptr) co_return;
      rearm_deadline();
    }
    if (closing_ || ended_ || connection_ == nullptr) co_return;
  }
}

void Session::end() {
  ended_ = true;
  for (auto& [id, stream] : streams_)
    if (stream->notice) stream->notice->notify();
  wake_writer();
}

void Session::rearm_deadline() {
  if (writing_ || connection_ == nullptr) return;
  auto& deadline = connection_->deadline;
  auto const& timings = shared_->timings;
  auto any_in = [&](std::initializer_list<Stream::Phase> phases) {
    return std::ranges::any_of(streams_, [&](auto const& entry) {
      return std::ranges::find(phases, entry.second->phase) != phases.end();
    });
  };
  if (closing_ || any_in({Stream::Phase::answered})) {
    // An answer the caller does not take in (no window for it) is bounded as a write.
    deadline.expires_after(timings.write_timeout);
  } else if (any_in({Stream::Phase::head, Stream::Phase::body_kept, Stream::Phase::body_dropped,
                     Stream::Phase::body_refused})) {
    deadline.expires_after(timings.body_timeout);
  } else if (running_ != 0) {
    // A handler's own work is not timed here.
    deadline.clear();
  } else {
    deadline.expires_after(timings.header_timeout);
  }
}

int Session::on_begin_headers(nghttp2_session*, nghttp2_frame const* frame, void* self) {
  auto& session = *static_cast<Session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto const id = frame->hd.stream_id;
  session.streams_.insert_or_assign(id, std::make_unique<Stream>(id));
  return 0;
}

int Session::on_header(nghttp2_session*, nghttp2_frame const* frame, std::uint8_t const* name,
                       std::size_t name_size, std::uint8_t const* value, std::size_t value_size,
                       std::uint8_t, void* self) {
  auto& session = *static_cast<Session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* stream = session.find(frame->hd.stream_id);
  if (stream == nullptr || stream->head_too_large) return 0;
  // Counted as HTTP/1.1 would count the line: name, ": ", value and its end.
  stream->head_size += name_size + value_size + 4;
  if (stream->head_size > kHeadLimit) {
    stream->head_too_large = true;
    return 0;
  }
  std::string_view key(reinterpret_cast<char const*>(name), name_size);
  std::string_view text(reinterpret_cast<char const*>(value), value_size);
  if (key == ":method")
    stream->method = text;
  else if (key == ":path")
    stream->target = text;
  else if (key == ":authority")
    stream->authorities.emplace_back(text);
  else if (!key.starts_with(':'))
    stream->headers.emplace_back(key, text);
  return 0;
}

int Session::on_frame_received(nghttp2_session*, nghttp2_frame const* frame, void* self) {
  auto& session = *static_cast<Session*>(self);
  if (session.closing_) return 0;
  auto* stream = session.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  bool const last = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    session.admit(*stream);
    if (session.closing_) return 0;
  } else if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
    return 0;
  }
  if (last) session.request_ended(*stream);
  return 0;
}

int Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           std::uint8_t const* data, std::size_t size, void* self) {
  auto& session = *static_cast<Session*>(self);
  auto* stream = session.find(stream_id);
  if (stream == nullptr) return 0;
  if (stream->phase == Stream::Phase::body_refused) {
    // Dropped as HTTP/1.1 drains it, up to the limit; past it the refusal goes at once.
    stream->body_seen += size;
    if (stream->body_seen > session.shared_->body_limit)
      session.submit(*stream, std::move(stream->refusal));
    return 0;
  }
  if (stream->phase != Stream::Phase::body_kept) return 0;
  auto& body = stream->request.body;
  if (body.size() + size > session.shared_->body_limit) {
    body = {};
    session.submit(*stream, serving::body_too_long());
    return 0;
  }
  body.append(reinterpret_cast<char const*>(data), size);
  return 0;
}

int Session::on_frame_sent(nghttp2_session* protocol, nghttp2_frame const* frame, void* self) {
  auto& session = *static_cast<Session*>(self);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  auto* stream = session.find(frame->hd.stream_id);
  // Answered before its body ended (a refusal): the caller may stop sending it.
  if (stream != nullptr && !stream->request_ended)
    nghttp2_submit_rst_stream(protocol, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  return 0;
}

int Session::on_stream_closed(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* self) {
  auto& session = *static_cast<Session*>(self);
  auto found = session.streams_.find(stream_id);
  if (found == session.streams_.end()) return 0;
  // Closed before its answer: the caller reset it.
  if (found->second->notice) found->second->notice->notify();
  session.streams_.erase(found);
  return 0;
}

ssize_t Session::read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t size,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  auto const left = stream.answer_body.size() - stream.answer_sent;
  auto const n = std::min(size, left);
  std::copy_n(stream.answer_body.data() + stream.answer_sent, n, buffer);
  stream.answer_sent += n;
  if (stream.answer_sent == stream.answer_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Session::admit(Stream& stream) {
  if (stream.head_too_large) {
    refuse_caller(stream, plain_text(431, "Request header fields too large"));
    return;
  }
  serving::CallerHead caller;
  std::optional<std::string_view> content_type;
  std::optional<std::uint64_t> length;
  std::size_t hosts = 0;
  std::string_view host;
  for (auto const& [name, value] : stream.headers) {
    if (name == "host") {
      if (hosts++ == 0) host = value;
    } else if (name == "origin") {
      ++caller.origin_count;
    } else if (name == "authorization") {
      if (caller.authorization_count++ == 0) caller.authorization = value;
    } else if (name == "content-type") {
      if (!content_type) content_type = value;
    } else if (name == "content-length") {
      length = parse_length(value);
    }
  }
  // `:authority` is the host; a `Host` beside it must say the same.
  if (stream.authorities.empty()) {
    caller.host_count = hosts;
    caller.host = host;
  } else {
    caller.host = stream.authorities.front();
    bool const agrees = hosts == 0 || (hosts == 1 && host == caller.host);
    caller.host_count = stream.authorities.size() == 1 && agrees ? 1 : 2;
  }
  auto admission =
      serving::admit(caller, stream.method, stream.target, content_type, length, *shared_);
  switch (admission.kind) {
    case Admission::Kind::caller_refused:
      refuse_caller(stream, std::move(admission.refusal));
      return;
    case Admission::Kind::refused:
      // A body announced over the limit is not waited for: the caller is told at once, and
      // its stream reset once the answer has gone.
      if (length && *length > shared_->body_limit) {
        submit(stream, std::move(admission.refusal));
      } else {
        stream.phase = Stream::Phase::body_refused;
        stream.refusal = std::move(admission.refusal);
      }
      return;
    case Admission::Kind::admitted:
      stream.route = admission.route;
      stream.request = std::move(admission.request);
      stream.request.headers = std::move(stream.headers);
      stream.phase = stream.route->body == BodyUse::json ? Stream::Phase::body_kept
                                                         : Stream::Phase::body_dropped;
      return;
  }
}

void Session::request_ended(Stream& stream) {
  stream.request_ended = true;
  if (stream.phase == Stream::Phase::body_refused) {
    submit(stream, std::move(stream.refusal));
    return;
  }
  if (stream.phase != Stream::Phase::body_kept && stream.phase != Stream::Phase::body_dropped)
    return;
  stream.phase = Stream::Phase::running;
  stream.notice = std::make_shared<DisconnectNotice>();
  stream.request.disconnect = stream.notice;
  ++running_;
  asio::co_spawn(connection_->strand,
                 run(shared_from_this(), stream.id, stream.route, std::move(stream.request)),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self, std::int32_t stream_id,
                                   Route const* route, Request request) {
  auto answer = co_await serving::run_handler(*route, std::move(request));
  --self->running_;
  if (self->ended_) co_return;
  auto* stream = self->find(stream_id);
  if (stream == nullptr) co_return;  // reset by the caller meanwhile
  stream->notice = nullptr;
  self->submit(*stream, std::move(answer));
  self->rearm_deadline();
  self->wake_writer();
}

void Session::submit(Stream& stream, Answer answer) {
  stream.phase = Stream::Phase::answered;
  stream.answer_body = std::move(answer.body);
  stream.answer_sent = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(answer.status));
  if (!answer.content_type.empty()) fields.emplace_back("content-type", answer.content_type);
  for (auto& [name, value] : answer.headers) fields.emplace_back(lower_case(name), value);
  fields.emplace_back("content-length", std::to_string(stream.answer_body.size()));
  std::vector<nghttp2_nv> list;
  list.reserve(fields.size());
  for (auto& [name, value] : fields)
    list.push_back(nghttp2_nv{.name = reinterpret_cast<std::uint8_t*>(name.data()),
                              .value = reinterpret_cast<std::uint8_t*>(value.data()),
                              .namelen = name.size(),
                              .valuelen = value.size(),
                              .flags = NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = &Session::read_answer;
  auto const* provider = stream.answer_body.empty() ? nullptr : &body;
  if (nghttp2_submit_response(session_, stream.id, list.data(), list.size(), provider) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
}

void Session::refuse_caller(Stream& stream, Answer answer) {
  submit(stream, std::move(answer));
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  closing_ = true;
}

}  // namespace

asio::awaitable<void> serve_http2(Connection& connection, std::shared_ptr<Shared const> shared) {
  auto session = std::make_shared<Session>(connection, std::move(shared));
  if (!session->open()) {
    serving::close_now(connection);
    co_return;
  }
  auto written = std::make_shared<runtime::Notify>();
  asio::co_spawn(connection.strand, session->write_until_done(),
                 [session, written](std::exception_ptr) { written->notify_one(); });
  // Also when the runtime's stop aborts this task: a handler that ends later, or the writer,
  // must not reach the connection once it is gone.
  struct Detach {
    Session& session;
    ~Detach() {
      session.end();
      session.detach();
    }
  } detach_on_exit{*session};

  auto& buffer = connection.buffer;
  std::array<char, 16 * 1024> scratch;  // only ever written into
  std::string_view pending(static_cast<char const*>(buffer.data().data()), buffer.size());
  bool going = session->take_in(pending);
  buffer.consume(buffer.size());
  session->wake_writer();
  while (going && !session->closing() && session->wants_more()) {
    session->rearm_deadline();
    auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    going = session->take_in(std::string_view(scratch.data(), n));
    session->wake_writer();
  }
  session->end();
  co_await written->notified();
  serving::close_now(connection);
}

}  // namespace quillop::net::management_api
