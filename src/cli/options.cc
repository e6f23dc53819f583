/*
 * Parses command arguments against one fixed table of options, each row pointing through a
 * pointer-to-member at either a string or a bool member of Options. parseOptions walks the
 * arguments left to right, looks each name up with findOption and writes into a
 * default-constructed Options. printOptionListing walks the same table to print the usage text.
 * complain joins the two, so every malformed option leaves the complaint followed by the listing
 * on err. The table's order is the listing's order, and both help and parse errors come back as
 * Errors, help carrying HelpRequested.
 */
#include "cli/options.h"

#include <algorithm>
#include <array>

namespace zarn::cli {

namespace {

// One row of the option set. Exactly one of `text` and `flag` is set.
struct OptionSpec {
  std::string_view name;
  std::string_view help;
  // Null on the boolean row, so a non-null text is what marks a string option that takes a value,
  // both in parsing and in the listing.
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
};

// Kept in ascending name order: the listing prints them as they stand here.
constexpr std::array<OptionSpec, 16> kOptionSet = {{
    {"allow", "comma-separated trusted peer names", &Options::allow},
    {"allow-user", "locally authorize one caller for this account", &Options::allowUser},
    {"config", "private device configuration", &Options::config},
    {"dir", "new identity directory", &Options::dir},
    {"host-log", "private provider output file", &Options::hostLog},
    {"id", "device ID (default: random opaque ID; avoid personal or business names)", &Options::id},
    {"identity", "peer's independently verified public identity.json", &Options::identity},
    {"key-file", "private connection key file; join prompts if omitted", &Options::keyFile},
    {"listen", "local loopback listener", &Options::listen},
    {"no-open", "do not open the GUI browser automatically", nullptr, &Options::noOpen},
    {"output", "registration output file; contains token hash only", &Options::output},
    {"peer", "destination device", &Options::peer},
    {"relay", "HTTPS relay base URL", &Options::relay},
    {"service", "explicit service name", &Options::service},
    {"target", "loopback target host:port", &Options::target},
    {"ui-address", "local GUI address (loopback only)", &Options::uiAddress},
}};

// Linear search by exact, case-sensitive name, so "Dir" is unknown. The returned pointer points
// into the static table and stays valid for the whole program.
const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& spec : kOptionSet) {
    if (spec.name == name) {
      return &spec;
    }
  }
  return nullptr;
}

// Wraps text in double quotes and puts a backslash before each quote and backslash: a"b becomes
// "a\"b".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// Writes the complaint and the listing, and returns the complaint as the error.
Error complain(std::string_view command, std::string complaint, std::ostream& err) {
  err << complaint << '\n';
  printOptionListing(command, err);
  return Error(std::move(complaint));
}

}  // namespace

// Matches whole strings only, so surrounding spaces or mixed case such as "tRUE" give nullopt.
std::optional<bool> parseBoolean(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
    return true;
  }
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
    return false;
  }
  return std::nullopt;
}

void printOptionListing(std::string_view command, std::ostream& out) {
  out << "Usage of " << command << ":\n";
  // A fresh Options supplies the defaults, so the listing follows the member initializers. A
  // string default is shown only when non-empty, and the boolean row never shows one.
  const Options defaults;
  for (const OptionSpec& spec : kOptionSet) {
    out << "  -" << spec.name;
    if (spec.text != nullptr) {
      out << " string";
    }
    out << "\n    \t" << spec.help;
    if (spec.text != nullptr && !(defaults.*spec.text).empty()) {
      out << " (default " << quoted(defaults.*spec.text) << ")";
    }
    out << '\n';
  }
}

Result<ParsedOptions> parseOptions(std::string_view command, const std::vector<std::string>& args,
                                   std::ostream& err) {
  ParsedOptions parsed;
  // Index of the first argument not yet consumed; when the loop ends, everything from here on
  // becomes the positionals.
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // Checking the size first also guarantees that body below is non-empty, so body[0] is in
    // range.
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // "-" alone and every non-option start the positionals
    }
    ++next;
    std::string_view body = std::string_view(arg).substr(1);
    // One or two leading hyphens are accepted alike, so "--dir" and "-dir" reach the same name.
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {
        break;  // a lone "--" ends the options and is itself dropped
      }
    }
    // A third hyphen, or an empty name before '=', is refused: "---dir", "-=d" and "--=d".
    if (body[0] == '-' || body[0] == '=') {
      return complain(command, "bad flag syntax: " + arg, err);
    }

    std::string_view name = body;
    std::optional<std::string_view> inlineValue;
    // Splits at the first '=', so "-dir=a=b" sets dir to "a=b", and "-dir=" gives an empty inline
    // value.
    if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inlineValue = body.substr(eq + 1);
    }

    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      // Help names are checked only after the table lookup, so a table row of the same name would
      // take precedence. Any inline value, as in "-help=x", is ignored.
      if (name == "h" || name == "help") {
        printOptionListing(command, err);
        return Error::withPayload("help requested", HelpRequested{});
      }
      return complain(command, "flag provided but not defined: -" + std::string(name), err);
    }

    if (spec->flag != nullptr) {
      if (!inlineValue) {
        // A boolean without '=' is set to true and never consumes the next argument.
        parsed.options.*spec->flag = true;
        continue;
      }
      std::optional<bool> value = parseBoolean(*inlineValue);
      if (!value) {
        return complain(
            command,
            "invalid boolean value " + quoted(*inlineValue) + " for -" + std::string(name) + ": parse error",
            err);
      }
      parsed.options.*spec->flag = *value;
      continue;
    }

    // An inline value is used even when empty; only without one is the following argument taken.
    if (inlineValue) {
      parsed.options.*spec->text = std::string(*inlineValue);
    } else if (next < args.size()) {
      // The next argument is the value even when it starts with a hyphen.
      parsed.options.*spec->text = args[next++];
    } else {
      return complain(command, "flag needs an argument: -" + std::string(name), err);
    }
  }
  // Whatever is left, possibly nothing, becomes the positionals; a dropped "--" has already been
  // passed by next.
  parsed.positionals.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return parsed;
}

}  // namespace zarn::cli
