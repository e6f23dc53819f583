#include "cli/dispatch.h"

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "cli/options.h"
#include "pairing/pairing_command.h"
#include "pairing/quick_start.h"
#include "pairing/registration.h"
#include "platform/stdio_redirect.h"
#include "profile/commands.h"
#include "profile/config.h"
#include "profile/initialize.h"
#include "relay/forward.h"
#include "relay/serve.h"

namespace zarn::cli {

const char kHelpText[] =
    "zarn-connect: SSH and TCP port mapping\n"
    "GUI: gui (Windows: double-click the executable)\n"
    "Automation: agent help (JSON setup, control and login checks)\n"
    "Quick start: host (provide SSH), connect (paste connection key)\n"
    "Advanced: share, join, init, trust, expose, export-registration, check, serve, forward\n"
    "Run zarn-connect <command> --help for flags. Device private keys stay on the device.\n";

namespace {

// A command run on its unparsed arguments, before any option parsing.
// `args` is the whole argument list, command word included; handlers that
// take only the rest drop the first element.
struct RawCommand {
  std::string_view word;
  Status (*handler)(const Context& ctx, const std::vector<std::string>& args, Io& io);
};

// What a command sees once the options are parsed.
struct Invocation {
  const Context& ctx;
  std::string_view command;
  const Options& options;
  Io& io;
};

// A command that finds or creates its own configuration.
struct ProfileCommand {
  std::string_view word;
  Status (*handler)(const Invocation& call);
};

// A command that runs on the configuration named by --config, loaded first.
struct ConfiguredCommand {
  std::string_view word;
  Status (*handler)(const Invocation& call, profile::Config& config);
};

Status runInit(const Invocation& call) {
  if (call.options.dir.empty()) {
    return Error("--dir is required");
  }
  return profile::initialize(call.options.id, call.options.dir, call.options.relay, call.io.out);
}

Status runPairing(const Invocation& call) {
  pairing::PairingRequest request;
  request.command = std::string(call.command);
  request.configPath = call.options.config;
  request.dir = call.options.dir;
  request.relay = call.options.relay;
  request.service = call.options.service;
  request.target = call.options.target;
  request.keyFile = call.options.keyFile;
  return pairing::pairingCommand(call.ctx, request, call.io.in, call.io.out, call.io.err);
}

// `host` and `connect`. A host log takes over both standard streams of the
// whole process while quick start runs; the log is undone on return, before
// the entry prints the error again on the real standard error.
Status runQuickStart(const Invocation& call) {
  const Options& options = call.options;
  if (call.command == "connect" && !options.allowUser.empty()) {
    return Error("LOCAL_HOST_ACTION_REQUIRED");
  }
  std::optional<platform::StdioRedirect> hostLog;
  if (!options.hostLog.empty()) {
    if (call.command != "host" || options.allowUser.empty()) {
      return Error("LOCAL_HOST_ACTION_REQUIRED");
    }
    Result<platform::StdioRedirect> redirect = platform::StdioRedirect::toExistingFile(options.hostLog);
    if (!redirect.ok()) {
      return std::move(redirect).error();
    }
    hostLog.emplace(std::move(redirect).value());
  }

  pairing::QuickStartRequest request;
  request.command = std::string(call.command);
  request.configPath = options.config;
  request.dir = options.dir;
  request.options = {options.relay, options.service, options.target,   options.keyFile,
                     options.peer,  options.listen,  options.allowUser};
  Status outcome = pairing::quickStart(call.ctx, request, call.io.in, call.io.out, call.io.err);
  if (!outcome.ok()) {
    // For the reader of the output (the panel, or the host log): one line it can pick out.
    call.io.err << "allow-error=" << outcome.error().message() << '\n';
    call.io.err.flush();
  }
  return outcome;
}

Status runExportRegistration(const Invocation& call, profile::Config& config) {
  if (call.options.output.empty()) {
    return Error("--output is required");
  }
  return pairing::exportRegistration(config, call.options.output);
}

Status runCheck(const Invocation& call, profile::Config& config) {
  return profile::check(config, call.io.out);
}

Status runTrust(const Invocation& call, profile::Config& config) {
  return profile::trust(config, call.options.identity, call.options.service);
}

Status runExpose(const Invocation& call, profile::Config& config) {
  return profile::expose(config, call.options.target, call.options.service, call.options.allow);
}

// Runs without registration recovery: the configuration's recovery lock stays absent.
Status runServe(const Invocation& call, profile::Config& config) {
  return relay::serve(call.ctx, config, call.io.out, call.io.err);
}

Status runForward(const Invocation& call, profile::Config& config) {
  return relay::forward(call.ctx, config, call.options.peer, call.options.service, call.options.listen,
                        call.io.out, call.io.err);
}

// The account worker, the managed commands and the agent parse their own
// arguments; they are recognised here, ahead of "help" and option parsing.
constexpr std::array<RawCommand, 0> kRawCommands = {};

// Commands that find or create their own profile; the panel joins them.
constexpr std::array kProfileCommands = {
    ProfileCommand{"host", runQuickStart}, ProfileCommand{"connect", runQuickStart},
    ProfileCommand{"share", runPairing},   ProfileCommand{"join", runPairing},
    ProfileCommand{"init", runInit},
};

// Commands on the configuration named by --config, loaded first.
constexpr std::array kConfiguredCommands = {
    ConfiguredCommand{"check", runCheck},     ConfiguredCommand{"serve", runServe},
    ConfiguredCommand{"trust", runTrust},     ConfiguredCommand{"expose", runExpose},
    ConfiguredCommand{"forward", runForward}, ConfiguredCommand{"export-registration", runExportRegistration},
};

template <class Table>
const typename Table::value_type* lookUp(const Table& table, std::string_view word) {
  for (const auto& entry : table) {
    if (entry.word == word) {
      return &entry;
    }
  }
  return nullptr;
}

WallTime wallNow() { return std::chrono::time_point_cast<WallTime::duration>(WallClock::now()); }

}  // namespace

Status run(const Context& ctx, std::vector<std::string> args, Io& io) {
  // With no argument at all the panel starts; until it exists this falls
  // through to the path of an unrecognised (empty) command word.
  const std::string command = args.empty() ? std::string() : args.front();

  if (const RawCommand* raw = lookUp(kRawCommands, command); raw != nullptr) {
    return raw->handler(ctx, args, io);
  }
  if (command == "--help" || command == "-h" || command == "help") {
    io.out << kHelpText;
    io.out.flush();
    return okStatus();
  }

  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  Result<ParsedOptions> parsed = parseOptions(command, rest, io.err);
  if (!parsed.ok()) {
    if (parsed.error().is<HelpRequested>()) {
      return okStatus();
    }
    return std::move(parsed).error();
  }
  if (!parsed->positionals.empty()) {
    return Error("unexpected positional arguments");
  }
  const Invocation call{ctx, command, parsed->options, io};

  if (const ProfileCommand* entry = lookUp(kProfileCommands, command); entry != nullptr) {
    return entry->handler(call);
  }

  // The configuration is loaded before the word is judged, so an unknown
  // command in a directory without a configuration reports the load failure.
  ZARN_ASSIGN(profile::Config config, profile::load(call.options.config, wallNow()));
  if (const ConfiguredCommand* entry = lookUp(kConfiguredCommands, command); entry != nullptr) {
    return entry->handler(call, config);
  }
  return Error("unknown command");
}

}  // namespace zarn::cli
