#pragma once
// The loopback client: how the native side talks to its sidecars on 127.0.0.1. Every proxy is
// off, the environment's proxy variables included, so a sidecar's traffic never leaves the
// machine whatever the user or the environment has set.
#include "net/http_client.hpp"

#include <chrono>

namespace quillop::net::local_http {

// Default settings with every proxy switched off.
ClientSettings builder();

// `builder()` with an overall time-out per request: the client for JSON calls to sidecars.
ClientSettings json_client(std::chrono::milliseconds timeout);

}  // namespace quillop::net::local_http
