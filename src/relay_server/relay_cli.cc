/*
 * Parses the zarn-relay command line and passes control to the server or to one of the operator
 * commands. runRelayCli picks the command from the first argument, has parseArgs check the rest
 * against that command's allowed flags, checks that --data is present and how many positional
 * arguments there are, then calls serve, importRegistration, revokeDevice or listState. serve
 * turns flag text into RelayServerOptions, using parseDuration and parseCount for numbers, and
 * blocks in runRelayServer until it stops. Any failure becomes one "zarn-relay COMMAND: message"
 * line on err and exit status 1.
 */
#include "relay_server/relay_cli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>

#include "relay_server/operator_commands.h"
#include "relay_server/relay_log.h"
#include "relay_server/server.h"

namespace zarn::relay_server {

namespace {

constexpr char kUsage[] =
    "usage: zarn-relay serve --listen ADDR --data DIR [--tls-cert FILE --tls-key FILE] [--base-path PATH]\n"
    "                        [--dial-wait DURATION] [--idle-timeout DURATION] [--max-device-sockets N]\n"
    "       zarn-relay import-registration --data DIR FILE\n"
    "       zarn-relay revoke --data DIR DEVICE\n"
    "       zarn-relay list --data DIR\n"
    "\n"
    "Plain HTTP is served only on a loopback address; elsewhere give --tls-cert and --tls-key.\n"
    "Durations are written like 500ms, 10s or 2m.\n";

// Flags are keyed by name without the leading dashes; positional arguments keep their order.
struct Parsed {
  std::map<std::string, std::string> flags;
  std::vector<std::string> positional;
};

// "--name value" or "--name=value"; every flag takes a value and is allowed at most once.
Result<Parsed> parseArgs(const std::vector<std::string>& args, std::size_t from,
                         const std::vector<std::string>& known) {
  Parsed p;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Anything shorter than three characters or not starting with "--" is positional, so a lone
    // "--" or "-x" is kept as an argument.
    if (a.size() < 3 || a.rfind("--", 0) != 0) {
      p.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    // Split at the first '='; "--data=" gives an empty value, which the required-flag checks later
    // treat as missing.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Checked after splitting, so "--bogus=1" is reported as --bogus.
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return Error("unknown flag --" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Error("flag --" + name + " needs a value");
      }
      // The next argument is taken as the value even if it starts with "--": "--data --x" sets
      // data to "--x".
      value = args[++i];
    }
    // emplace does not overwrite, so a second occurrence is refused rather than silently replacing
    // the first.
    if (!p.flags.emplace(name, *value).second) {
      return Error("flag --" + name + " given twice");
    }
  }
  return p;
}

// Digits then a unit: "90s" gives n=90 and unit "s", so 90000 ms; "1.5s" fails because the unit
// left over is ".5s", and "500" fails with an empty unit.
Result<std::chrono::milliseconds> parseDuration(const std::string& flag, const std::string& text) {
  const Error invalid("invalid --" + flag + " " + text + "; write it like 500ms, 10s or 2m");
  std::uint64_t n = 0;
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // No digits, an unsigned parse failure such as a leading '-', or more than 86,400,000 is
  // refused; with that cap even minutes give at most 5,184,000,000,000 ms, which the millisecond
  // count holds.
  if (ec != std::errc() || rest == text.data() || n > 24ULL * 3600 * 1000) {
    return invalid;
  }
  const std::string_view unit(rest, static_cast<std::size_t>(text.data() + text.size() - rest));
  const auto ms = static_cast<std::chrono::milliseconds::rep>(n);
  if (unit == "ms") {
    return std::chrono::milliseconds(ms);
  }
  if (unit == "s") {
    return std::chrono::milliseconds(ms * 1000);
  }
  if (unit == "m") {
    return std::chrono::milliseconds(ms * 60000);
  }
  return invalid;
}

Result<std::size_t> parseCount(const std::string& flag, const std::string& text) {
  std::size_t n = 0;
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits and nonzero: "0" and "8x" are both refused.
  if (ec != std::errc() || rest != text.data() + text.size() || n == 0) {
    return Error("invalid --" + flag + " " + text + "; give a positive whole number");
  }
  return n;
}

// Builds the server options from the flags and blocks in runRelayServer until it returns.
Status serve(const Parsed& p, const Context& ctx, std::ostream& out) {
  if (!p.positional.empty()) {
    return Error("unexpected argument " + p.positional.front());
  }
  RelayServerOptions o;
  // An absent flag reads as an empty string, which the required checks below treat as missing.
  const auto get = [&](const char* name) -> std::string {
    auto it = p.flags.find(name);
    return it == p.flags.end() ? std::string() : it->second;
  };
  o.listen = get("listen");
  o.dataDir = get("data");
  if (o.listen.empty()) {
    return Error("--listen is required");
  }
  if (o.dataDir.empty()) {
    return Error("--data is required");
  }
  o.tlsCert = get("tls-cert");
  o.tlsKey = get("tls-key");
  // Set only when given, so an absent flag keeps the options' default while an explicit empty
  // value is passed on.
  if (p.flags.count("base-path") != 0) {
    o.basePath = get("base-path");
  }
  if (p.flags.count("dial-wait") != 0) {
    ZARN_ASSIGN(o.dialWait, parseDuration("dial-wait", get("dial-wait")));
  }
  if (p.flags.count("idle-timeout") != 0) {
    ZARN_ASSIGN(o.idleTimeout, parseDuration("idle-timeout", get("idle-timeout")));
    // The server checks liveness every half idle timeout, so this floor keeps those ticks at 500
    // ms or more.
    if (o.idleTimeout < std::chrono::seconds(1)) {
      return Error("--idle-timeout must be at least 1s");
    }
  }
  if (p.flags.count("max-device-sockets") != 0) {
    ZARN_ASSIGN(o.maxDeviceSockets, parseCount("max-device-sockets", get("max-device-sockets")));
  }
  // Events go to standard error; only the listening line below goes to out.
  RelayLog log(stderr);
  return runRelayServer(o, ctx, log, [&out](const std::string& address) {
    out << "listening=" << address << std::endl;  // read by scripts and tests: flush at once
  });
}

// For revoke and import-registration: a non-empty --data and exactly one positional argument.
Status requireOne(const Parsed& p, const char* what) {
  if (p.flags.count("data") == 0 || p.flags.at("data").empty()) {
    return Error("--data is required");
  }
  if (p.positional.size() != 1) {
    return Error(std::string("give exactly one ") + what);
  }
  return okStatus();
}

}  // namespace

int runRelayCli(const std::vector<std::string>& args, const Context& ctx, std::ostream& out,
                std::ostream& err) {
  // No arguments prints usage to err and fails with 1; an explicit help request prints to out and
  // succeeds with 0.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 1 : 0;
  }
  const std::string& command = args[0];
  Status status = okStatus();
  if (command == "serve") {
    auto p = parseArgs(args, 1,
                       {"listen", "data", "tls-cert", "tls-key", "base-path", "dial-wait", "idle-timeout",
                        "max-device-sockets"});
    status = p.ok() ? serve(*p, ctx, out) : Status(p.error());
  } else if (command == "import-registration" || command == "revoke" || command == "list") {
    auto p = parseArgs(args, 1, {"data"});
    if (!p.ok()) {
      status = p.error();
    } else if (command == "list") {
      // list takes no positional argument, so it checks --data itself instead of using requireOne.
      if (p->flags.count("data") == 0 || p->flags.at("data").empty()) {
        status = Error("--data is required");
      } else if (!p->positional.empty()) {
        status = Error("unexpected argument " + p->positional.front());
      } else {
        status = listState(p->flags.at("data"), out);
      }
    } else if (command == "revoke") {
      status = requireOne(*p, "device ID");
      if (status.ok()) {
        // No time is passed, so the command uses its default of the current wall clock.
        status = revokeDevice(p->flags.at("data"), p->positional[0], out);
      }
    } else {
      status = requireOne(*p, "registration file");
      if (status.ok()) {
        status = importRegistration(p->flags.at("data"), p->positional[0], out);
      }
    }
  } else {
    // An unknown command prints usage and returns directly, without the "zarn-relay COMMAND:"
    // prefix used below.
    err << "unknown command " << command << "\n" << kUsage;
    return 1;
  }
  if (!status.ok()) {
    err << "zarn-relay " << command << ": " << status.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace zarn::relay_server
