// A one-request HTTP/1.1 client over http or https with one time-out for the
// whole exchange; redirects are answers like any other (never followed).
// Stateless; each call opens and closes its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "net/websocket_client.h"

namespace zarn::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string contentType;    // left out when empty
  std::string authorization;  // left out when empty
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
  std::size_t responseBodyLimit = 1 << 20;  // a longer answer is an error
  std::string caFile;                       // as WebSocketOptions::caFile
  std::string proxy;                        // as WebSocketOptions::proxy: CONNECT through it when set
};

struct HttpResponse {
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

// Any answer, whatever its status, is a response; an error means no usable
// answer arrived (connection, TLS, time-out, malformed or oversized answer).
Task<Result<HttpResponse>> httpRequest(HttpRequest request);

}  // namespace zarn::net
