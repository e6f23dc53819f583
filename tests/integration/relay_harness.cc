/*
 * Helpers for the relay's process tests. importDevice writes a registration document by hand,
 * imports it with the relay's command line, and returns the random token whose SHA-256 the
 * document holds. runClient drives one client coroutine on its own io_context for a bounded time.
 */
#include "relay_harness.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto/crypto.h"

namespace zarn::relay_test {

TestDevice importDevice(const std::string& dataDir, const std::string& dir, const std::string& id,
                        const std::vector<std::string>& services,
                        const std::vector<std::pair<std::string, std::string>>& allow) {
  // 32 random bytes in base64url form the bearer token; only its SHA-256, in hex, goes into the
  // file.
  TestDevice d{id, base64UrlEncode(randomBytes(32))};
  std::string doc = "{\n  \"id\": \"" + id + "\",\n  \"tokenSha256\": \"" +
                    hexEncode(crypto::sha256(d.token)) +
                    "\",\n  \"expiresAt\": \"2099-01-01T00:00:00Z\",\n  \"services\": [";
  for (std::size_t i = 0; i < services.size(); ++i) {
    // Builds a JSON array by hand: for {"ssh", "web"} this gives ["ssh", "web"].
    doc += (i == 0 ? "\"" : ", \"") + services[i] + "\"";
  }
  doc += "],\n  \"allow\": [";
  for (std::size_t i = 0; i < allow.size(); ++i) {
    doc += (i == 0 ? "" : ", ") + std::string("{\"device\": \"") + allow[i].first + "\", \"service\": \"" +
           allow[i].second + "\"}";
  }
  doc += "],\n  \"pairing\": null\n}\n";
  const std::string file = dir + "/registration-" + id + ".json";
  // The temporary ofstream is flushed and closed at the end of this statement, before the import
  // reads the file.
  std::ofstream(file) << doc;
  CommandResult r = runRelayCommand({"import-registration", "--data", dataDir, file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return d;
}

bool runClient(std::function<boost::asio::awaitable<void>()> task, std::chrono::seconds limit) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, task(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  // run_for returns when the coroutine finishes or the limit passes; done tells which of the two
  // happened.
  io.run_for(limit);
  if (failure) {
    // An exception thrown inside the task is rethrown here, so the test sees it.
    std::rethrow_exception(failure);
  }
  return done;
}

}  // namespace zarn::relay_test
