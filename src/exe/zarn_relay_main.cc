// zarn-relay: the relay service and its operator commands.
#include <iostream>
#include <string>
#include <vector>

#include "platform/process_signals.h"
#include "relay_server/relay_cli.h"

int main(int argc, char** argv) {
  // Before any other thread starts, so every thread inherits the blocked signals.
  zarn::platform::ProcessSignals signals;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zarn::relay_server::runRelayCli(args, signals.context(), std::cout, std::cerr);
}
