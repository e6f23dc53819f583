// zarn-connect: every role of the program behind one command line.
#include <string>
#include <vector>

#include "cli/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zarn::cli::processMain(std::move(args));
}
