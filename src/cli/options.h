// The option set shared by every command that parses options, and its parser.
//
// Options are written "-name value", "-name=value", "--name value" or
// "--name=value"; the boolean no-open also stands alone. Parsing stops at the
// first argument that is not an option or after a lone "--". Pure functions;
// thread-safe.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::cli {

// The values of the sixteen options; each starts at its default.
struct Options {
  std::string config = "config.json";
  std::string id;
  std::string dir;
  std::string relay;
  std::string identity;
  std::string service;
  std::string target;
  std::string allow;
  std::string peer;
  std::string listen = "127.0.0.1:2222";
  std::string output;
  std::string keyFile;
  std::string uiAddress = "127.0.0.1:0";
  std::string allowUser;
  std::string hostLog;
  bool noOpen = false;
};

// Payload of the error `parseOptions` returns for -h, -help or --help. The
// listing has already been written; the caller treats this as success.
struct HelpRequested {};

struct ParsedOptions {
  Options options;
  // The arguments from the first non-option on (a lone "--" is dropped).
  std::vector<std::string> positionals;
};

// Parses `args` (the arguments after the command word). On a malformed option
// writes the complaint and the listing to `err` and returns an error whose text
// is the complaint; on a help request writes the listing to `err` and returns
// an error carrying HelpRequested.
Result<ParsedOptions> parseOptions(std::string_view command, const std::vector<std::string>& args,
                                   std::ostream& err);

// "Usage of <command>:" and every option in ascending name order with its help
// text and its default (when it is not empty or false).
void printOptionListing(std::string_view command, std::ostream& out);

// Strict boolean spellings: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> parseBoolean(std::string_view text);

}  // namespace zarn::cli
