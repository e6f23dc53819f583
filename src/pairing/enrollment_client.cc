/*
 * Derives the relay's enrollment URLs from its base URL and runs one JSON POST exchange with it.
 * Every outcome other than a 200 or 201 becomes a relay failure. enrollmentURLs rewrites the
 * tunnel scheme and appends "/enroll". postEnrollment builds a size- and time-bounded request and
 * drives it to completion on a private event loop on the calling thread. It then maps the response
 * status and the start of the refusal body into the result.
 */
#include "pairing/enrollment_client.h"

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/http_client.h"
#include "net/proxy.h"
#include "net/url.h"
#include "profile/relay_url.h"
#include "relay/relay_failure.h"

namespace zarn::pairing {

namespace {

namespace asio = boost::asio;

// Handed to each request as its timeout; an exchange that gets no answer in time ends as a relay
// failure with status 0.
constexpr std::chrono::seconds kExchangeTimeout{15};

// Removes every trailing slash, so "/base///" and "/base" both give "/base"; a path of only
// slashes becomes empty, so "/" yields "/enroll".
std::string_view trimTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path;
}

}  // namespace

Result<EnrollmentURLs> enrollmentURLs(std::string_view relay) {
  ZARN_ASSIGN(profile::RelayUrl url, profile::relayBaseURL(relay));
  // Only "wss" maps to https; every other scheme that relayBaseURL accepts, such as ws or http,
  // becomes http.
  url.scheme = url.scheme == "wss" ? "https" : "http";
  url.path = std::string(trimTrailingSlashes(url.path)) + "/enroll";
  EnrollmentURLs out;
  out.enroll = url.text();
  out.provider = out.enroll + "/provider";
  return out;
}

Result<std::string> postEnrollment(const Context& ctx, const std::string& url, const json::Value& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = json::writeCompact(body);
  request.contentType = "application/json";
  request.timeout = kExchangeTimeout;
  request.responseBodyLimit = kMaxEnrollmentAnswerBytes;
  // A URL that does not parse as an endpoint leaves the request without a proxy rather than
  // failing here.
  if (auto endpoint = net::parseEndpoint(url); endpoint.ok()) {
    request.proxy = net::proxyFor(*endpoint, net::proxySettingsFromEnvironment());
  }

  // The exchange runs on a private event loop on this thread; cancelling the
  // context stops the loop, and the limit above bounds the exchange otherwise.
  asio::io_context io;
  // Stays empty when cancellation stops the loop before the coroutine finishes; the check below
  // uses that to tell a cancelled exchange from a finished one.
  std::optional<Result<net::HttpResponse>> answer;
  asio::co_spawn(
      io,
      [&request, &answer]() -> net::Task<void> {
        answer.emplace(co_await net::httpRequest(std::move(request)));
      },
      asio::detached);
  {
    // The registration is scoped to the run, so the stop callback cannot reach io once the loop
    // has returned.
    CancelRegistration stop = ctx.onCancel([&io] { io.stop(); });
    io.run();
  }
  if (!answer) {
    if (std::optional<Error> cancelled = ctx.err()) {
      return *cancelled;
    }
    return relay::relayFailure(0, "");
  }
  if (!answer->ok()) {
    return relay::relayFailure(0, "");  // the transport's own text is not kept
  }
  net::HttpResponse& response = answer->value();
  // Only these two statuses are success; a 3xx or any other status falls through to the refusal
  // mapping.
  if (response.status == 200 || response.status == 201) {
    return std::move(response.body);
  }
  // Only the first kMaxRefusalBytes are given to refusalCode; for example, a 10000-byte body is
  // cut to its first 4096 bytes.
  std::string_view refusal = response.body;
  return relay::relayFailure(static_cast<int>(response.status),
                             refusalCode(refusal.substr(0, std::min(refusal.size(), kMaxRefusalBytes))));
}

}  // namespace zarn::pairing
