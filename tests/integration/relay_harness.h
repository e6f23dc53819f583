// Test support for the relay's process tests on top of the relay process
// (relay_process.h): devices imported from hand-written registration files and
// a runner for client coroutines bounded in time. Used by one test thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "relay_process.h"

namespace zarn::relay_test {

using testing::CommandResult;
using testing::relayBinary;
using testing::RelayProcess;
using testing::runRelayCommand;
using testing::TempDir;

// A device known to the relay through an imported registration.
struct TestDevice {
  std::string id;
  std::string token;
};

// Writes a registration.json for `id` (services it provides, (peer, service)
// pairs it may dial) into `dir` and imports it into `dataDir`. The token is random.
TestDevice importDevice(const std::string& dataDir, const std::string& dir, const std::string& id,
                        const std::vector<std::string>& services,
                        const std::vector<std::pair<std::string, std::string>>& allow);

// Runs `task` on a fresh io_context on this thread, bounded by `limit`;
// false when the bound was hit (a hang, reported as a failure by callers).
bool runClient(std::function<boost::asio::awaitable<void>()> task,
               std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace zarn::relay_test
