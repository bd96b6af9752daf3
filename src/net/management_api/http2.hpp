#pragma once
// The management API over HTTP/2 without TLS, for a caller that opens its connection with the
// HTTP/2 preface (prior knowledge). Each stream is one request under the rules of HTTP/1.1:
// the same admission (`:authority` stands for `Host`), the same body limit and readers, the
// same router and answers. A caller refusal is answered on its stream, followed by GOAWAY,
// and the connection closes without reading more; a head over `kHeadLimit` is answered 431
// the same way. Another refusal waits for the end of the stream's body, dropping it, unless
// the body is announced or found over the limit: then the refusal goes at once and the stream
// is reset after it. Handlers of one connection run concurrently, each on the connection's
// strand.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quillop::net::management_api::serving {
struct Connection;
struct Shared;
}  // namespace quillop::net::management_api::serving

namespace quillop::net::management_api {

// Serves `connection` until the caller leaves, a deadline passes, a caller is refused or the
// protocol fails; the socket is closed when it returns. A handler still running then finds
// its caller gone (`DisconnectNotice`) and its answer is dropped.
// Requires: the connection's buffer begins with the 24-byte preface; runs on the connection's
// strand; `shared` is the connection's own settings.
boost::asio::awaitable<void> serve_http2(serving::Connection& connection,
                                         std::shared_ptr<serving::Shared const> shared);

}  // namespace quillop::net::management_api
