/*
 * Tests the option parser and the usage listing through their public functions. It covers
 * defaults, each accepted spelling of a string option, boolean spellings, each kind of malformed
 * option, the help forms and the exact listing text. Cases that succeed also check that nothing
 * was written to err. Cases that fail compare err with the complaint followed by a listing made by
 * printOptionListing itself, so those cases do not depend on the listing's wording.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zarn::cli {
namespace {

using Args = std::vector<std::string>;

// An empty argument list must leave every field at its member initializer, with no positionals and
// no output.
TEST(ParseOptions, DefaultsWhenNothingIsGiven) {
  std::ostringstream err;
  Result<ParsedOptions> parsed = parseOptions("check", {}, err);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->options.config, "config.json");
  EXPECT_EQ(parsed->options.listen, "127.0.0.1:2222");
  EXPECT_EQ(parsed->options.uiAddress, "127.0.0.1:0");
  EXPECT_FALSE(parsed->options.noOpen);
  EXPECT_TRUE(parsed->options.dir.empty());
  EXPECT_TRUE(parsed->positionals.empty());
  EXPECT_EQ(err.str(), "");
}

// Each case names the one field it checks through a pointer-to-member, together with the
// positionals expected once parsing stops.
TEST(ParseOptions, AcceptedForms) {
  struct Case {
    Args args;
    std::string Options::*field;
    std::string want;
    Args positionals;
  };
  // When the same option repeats, the last value wins, as in the case with "a" then "b".
  const Case cases[] = {
      {{"-dir", "d"}, &Options::dir, "d", {}},
      {{"--dir", "d"}, &Options::dir, "d", {}},
      {{"-dir=d"}, &Options::dir, "d", {}},
      {{"--dir=d"}, &Options::dir, "d", {}},
      {{"--dir="}, &Options::dir, "", {}},
      {{"-dir=a=b"}, &Options::dir, "a=b", {}},
      // A value given as the next argument is taken even when it looks like an option.
      {{"-dir", "-x"}, &Options::dir, "-x", {}},
      {{"-dir", "--"}, &Options::dir, "--", {}},
      {{"-dir", "a", "-dir", "b"}, &Options::dir, "b", {}},
      {{"-config", "c.json"}, &Options::config, "c.json", {}},
      {{"-key-file", "k"}, &Options::keyFile, "k", {}},
      {{"--ui-address=127.0.0.1:9"}, &Options::uiAddress, "127.0.0.1:9", {}},
      {{"-allow-user", "bob"}, &Options::allowUser, "bob", {}},
      {{"-host-log", "log"}, &Options::hostLog, "log", {}},
      {{"-allow", "a, b"}, &Options::allow, "a, b", {}},
      {{"-id", "x", "-relay", "r", "-identity", "i"}, &Options::identity, "i", {}},
      {{"-service", "s", "-target", "t", "-peer", "p"}, &Options::peer, "p", {}},
      {{"-listen", "l", "-output", "o"}, &Options::output, "o", {}},
      // Parsing stops at the first non-option, and "-" alone is not an option.
      {{"-dir", "d", "extra", "-id", "x"}, &Options::dir, "d", {"extra", "-id", "x"}},
      {{"-", "-dir", "d"}, &Options::dir, "", {"-", "-dir", "d"}},
      {{"", "-dir", "d"}, &Options::dir, "", {"", "-dir", "d"}},
      // A lone "--" ends the options and is dropped.
      {{"-dir", "d", "--", "-id", "x"}, &Options::dir, "d", {"-id", "x"}},
      {{"--", "--"}, &Options::dir, "", {"--"}},
  };
  // SCOPED_TRACE prints the argument list on failure, so a failing row can be told apart from the
  // others in the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    Result<ParsedOptions> parsed = parseOptions("cmd", c.args, err);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->options.*c.field, c.want);
    EXPECT_EQ(parsed->positionals, c.positionals);
    EXPECT_EQ(err.str(), "");
  }
}

// Guards against two options writing the same member: five values go in, each lands in its own
// field, and two unrelated fields must stay empty.
TEST(ParseOptions, ValuesLandInTheirOwnFields) {
  std::ostringstream err;
  Result<ParsedOptions> parsed =
      parseOptions("cmd", {"-id", "i", "-relay", "r", "-service", "s", "-target", "t", "-peer", "p"}, err);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->options.id, "i");
  EXPECT_EQ(parsed->options.relay, "r");
  EXPECT_EQ(parsed->options.service, "s");
  EXPECT_EQ(parsed->options.target, "t");
  EXPECT_EQ(parsed->options.peer, "p");
  EXPECT_TRUE(parsed->options.dir.empty());
  EXPECT_TRUE(parsed->options.identity.empty());
}

// no-open is the only boolean row, so these cases are what exercise the boolean path of
// parseOptions.
TEST(ParseOptions, BooleanForms) {
  struct Case {
    Args args;
    bool want;
    Args positionals;
  };
  // The last case shows that "false" after a bare -no-open becomes a positional, not the flag's
  // value, and ends the options.
  const Case cases[] = {
      {{"-no-open"}, true, {}},
      {{"--no-open"}, true, {}},
      {{"-no-open=true"}, true, {}},
      {{"--no-open=false"}, false, {}},
      {{"-no-open", "-no-open=0"}, false, {}},
      // The value of a boolean is only ever in the same argument.
      {{"-no-open", "false"}, true, {"false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    Result<ParsedOptions> parsed = parseOptions("gui", c.args, err);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->options.noOpen, c.want);
    EXPECT_EQ(parsed->positionals, c.positionals);
  }
  for (std::string_view spelling : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(parseBoolean(spelling), true) << spelling;
  }
  for (std::string_view spelling : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBoolean(spelling), false) << spelling;
  }
  // Matching is exact: empty text, other words, mixed case and surrounding spaces are all refused.
  for (std::string_view spelling : {"", "yes", "tRUE", "2", " true", "true "}) {
    EXPECT_EQ(parseBoolean(spelling), std::nullopt) << spelling;
  }
}

// Each complaint is the error's message and also the first line of err, followed by the whole
// listing; none of them carries HelpRequested.
TEST(ParseOptions, MalformedOptionsComplainAndList) {
  struct Case {
    Args args;
    std::string complaint;
  };
  // The unknown-name message always uses a single hyphen and leaves out any value, so "--bogus=1"
  // reports "-bogus".
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-dir", "d", "-Dir", "e"}, "flag provided but not defined: -Dir"},
      {{"-no-open=maybe"}, "invalid boolean value \"maybe\" for -no-open: parse error"},
      {{"-no-open="}, "invalid boolean value \"\" for -no-open: parse error"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-id", "x", "--config"}, "flag needs an argument: -config"},
      {{"---dir", "d"}, "bad flag syntax: ---dir"},
      {{"-=d"}, "bad flag syntax: -=d"},
      {{"--=d"}, "bad flag syntax: --=d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    Result<ParsedOptions> parsed = parseOptions("serve", c.args, err);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.complaint);
    EXPECT_FALSE(parsed.error().is<HelpRequested>());
    std::ostringstream listing;
    printOptionListing("serve", listing);
    EXPECT_EQ(err.str(), c.complaint + "\n" + listing.str());
  }
}

// Help is reported even after other options were parsed, and with two hyphens or an inline value.
// Only the listing is written, with no complaint line before it.
TEST(ParseOptions, HelpFormsPrintOnlyTheListing) {
  for (const Args& args :
       {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-dir", "d", "-h"}, Args{"-help=x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream err;
    Result<ParsedOptions> parsed = parseOptions("init", args, err);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().is<HelpRequested>());
    std::ostringstream listing;
    printOptionListing("init", listing);
    EXPECT_EQ(err.str(), listing.str());
  }
  // After the options end, "-h" is an ordinary positional.
  std::ostringstream err;
  // Past a lone "--" the parser stops, so "-h" is returned untouched as a positional.
  Result<ParsedOptions> parsed = parseOptions("init", {"--", "-h"}, err);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->positionals, Args{"-h"});
}

// Each option takes two lines: a name line, with "string" when the option takes a value, and a
// help line indented by four spaces and a tab.
TEST(OptionListing, NamesEveryOptionWithItsHelpAndDefault) {
  std::ostringstream out;
  printOptionListing("host", out);
  const std::string listing = out.str();
  EXPECT_EQ(listing.rfind("Usage of host:\n", 0), 0u);
  const std::pair<std::string, std::string> rows[] = {
      {"  -allow string\n", "\tcomma-separated trusted peer names\n"},
      {"  -allow-user string\n", "\tlocally authorize one caller for this account\n"},
      {"  -config string\n", "\tprivate device configuration (default \"config.json\")\n"},
      {"  -dir string\n", "\tnew identity directory\n"},
      {"  -host-log string\n", "\tprivate provider output file\n"},
      {"  -id string\n", "\tdevice ID (default: random opaque ID; avoid personal or business names)\n"},
      {"  -identity string\n", "\tpeer's independently verified public identity.json\n"},
      {"  -key-file string\n", "\tprivate connection key file; join prompts if omitted\n"},
      {"  -listen string\n", "\tlocal loopback listener (default \"127.0.0.1:2222\")\n"},
      {"  -no-open\n", "\tdo not open the GUI browser automatically\n"},
      {"  -output string\n", "\tregistration output file; contains token hash only\n"},
      {"  -peer string\n", "\tdestination device\n"},
      {"  -relay string\n", "\tHTTPS relay base URL\n"},
      {"  -service string\n", "\texplicit service name\n"},
      {"  -target string\n", "\tloopback target host:port\n"},
      {"  -ui-address string\n", "\tlocal GUI address (loopback only) (default \"127.0.0.1:0\")\n"},
  };
  // Each row must be found after the previous one, which checks the table order as well as the
  // text.
  std::size_t previous = 0;
  for (const auto& [head, help] : rows) {
    SCOPED_TRACE(head);
    std::size_t at = listing.find(head + "    " + help);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous);  // ascending name order
    previous = at;
  }
  // One usage line plus two lines for each of the sixteen options; an added or missing row changes
  // this count.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1 + 2 * 16);
}

}  // namespace
}  // namespace zarn::cli
