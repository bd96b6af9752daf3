#pragma once

// The websocket to the relay, plain ("ws") or over TLS ("wss", verified against the system's
// store or QUILLOP_NET_CA_FILE, the certificate checked for the address's host name), reached
// directly: no proxy. QUILLOP_NET_CONNECT_TO entries aim the address's host and port at
// another, as for every client of an outside service.
//
// Messages are read in pieces: a text message longer than the bound is read to its end and
// thrown away, so an oversized message costs no memory and keeps the link.
//
// Thread-safety: none. One executor that runs one handler at a time (the owner's) makes every
// call, and at most one read and one write are outstanding at a time. Written messages queue
// beneath the WebSocket and leave together when several wait, so a burst of answers costs few
// system calls. The address holds the access token: nothing here writes it anywhere, and no error
// text carries it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "device_link/state.hpp"

namespace quillop::device_link {

struct RelayEndpoint {
  bool tls = false;
  std::string host{};  // as written in the address, brackets removed
  std::string port{};
  std::string target{};  // path and query
};

// The parts of a "ws://" or "wss://" address; an error text when it is not one.
std::expected<RelayEndpoint, std::string> parse_relay_address(std::string const& address);

class RelaySocket {
 public:
  struct Settings {
    std::string ca_file{};                  // trusted instead of the system store when set
    std::vector<std::string> connect_to{};  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
  };

  static std::shared_ptr<RelaySocket> create(boost::asio::any_io_executor executor,
                                             RelayEndpoint endpoint, Settings settings);
  virtual ~RelaySocket() = default;

  // TCP, TLS and the upgrade; an empty text on success, else the failure's description.
  virtual boost::asio::awaitable<std::string> dial() = 0;
  // One text message, queued behind those written before it; false when an earlier write to
  // the connection failed. Completes once the message is queued, unless much is queued already.
  virtual boost::asio::awaitable<bool> write_text(std::string text) = 0;
  // `write_text` without a wait: false, and nothing written, when the queue is full or the
  // connection can take nothing more.
  virtual bool write_text_now(std::string const& text) = 0;
  // Completes once `write_text_now` may take a message again: true, or false once the
  // connection can take nothing more (a write failed, or it is closing).
  virtual boost::asio::awaitable<bool> wait_for_room() = 0;
  // Waits until every message written so far has been handed to the connection; false when a
  // write failed.
  virtual boost::asio::awaitable<bool> finish_writes() = 0;
  // The next message as an owner event (kind text, other, closed, read_failed or ended); a text
  // longer than `max_bytes` comes as a text event with `oversized` set and no text.
  virtual boost::asio::awaitable<OwnerEvent> read_message(std::size_t max_bytes) = 0;
  // Bounds every write from now on (the last frames of a connection being given up).
  virtual void bound_writes(std::chrono::milliseconds bound) = 0;
  // From `gather_writes` to `release_writes`, messages written wait beneath the WebSocket and
  // leave together at the release (or once some kilobytes have gathered): for a writer that
  // knows more messages are coming. `finish_writes` releases them too.
  virtual void gather_writes() = 0;
  virtual void release_writes() = 0;
  // Closes the socket at once; outstanding operations end with an error.
  virtual void cut() = 0;
};

}  // namespace quillop::device_link
