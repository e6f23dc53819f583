// Fuzzes the option parser: the input is split at NUL bytes into arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::ostringstream err;
  zarn::Result<zarn::cli::ParsedOptions> parsed = zarn::cli::parseOptions("fuzz", args, err);
  if (parsed.ok()) {
    // Whatever was not consumed as an option is a suffix of the input.
    const auto& rest = parsed->positionals;
    if (rest.size() > args.size() || !std::equal(rest.rbegin(), rest.rend(), args.rbegin())) {
      __builtin_trap();
    }
    if (!err.str().empty()) {
      __builtin_trap();
    }
  } else if (err.str().rfind(parsed.error().is<zarn::cli::HelpRequested>() ? "Usage of fuzz:\n"
                                                                           : parsed.error().message() + "\n",
                             0) != 0) {
    __builtin_trap();
  }
  return 0;
}
