/*
 * Exercises strict parsing, the three writers, sortedMap and setUnlessEmpty, and ObjectReader.
 * Each refused text is paired with the ParseFailure it must carry, covering duplicate keys, depth,
 * byte order marks and NUL bytes. The writer tests fix exact bytes for layout, HTML-sensitive
 * escaping and the replacement of invalid UTF-8. The small Peer and Config records, read by
 * decodePeer and decodeConfig, drive the ObjectReader tests: nested maps and lists, missing and
 * null values that leave targets as they were, and refusal of unknown keys and wrong types.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace zarn::json {
namespace {

Value mustParse(std::string_view text) {
  Result<Value> r = parse(text);
  EXPECT_TRUE(r.ok()) << text;
  // On failure the expectation is already recorded, and a null Value lets the test continue
  // without crashing.
  return r.ok() ? std::move(r).value() : Value();
}

TEST(JsonParseTest, AcceptsOneValueWithSurroundingWhiteSpace) {
  // "a" and "A" are different keys, not duplicates; the escaped surrogate pair forms one valid
  // code point.
  const char* accepts[] = {
      "0",
      "-1",
      "1.5e3",
      "true",
      "null",
      "\"x\"",
      "[]",
      "{}",
      " \t\r\n{\"a\":[1,{\"b\":null}]} \t\r\n",
      "\"\\u00e9\\ud83d\\ude00\"",
      "{\"a\":1,\"A\":2}",
  };
  for (const char* a : accepts) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(parse(a).ok());
  }
}

TEST(JsonParseTest, RefusalsCarryTheirFailure) {
  struct Case {
    std::string text;
    ParseFailure failure;
  };
  // 1001 opening brackets exceed kMaxDepth: with 1000 arrays already open, opening one more is
  // refused. "01" is trailing because "0" is already a whole value. Text is cut at the first NUL:
  // "{}" before it is complete, so the result is trailing, while "[1" is incomplete, so the result
  // is a syntax error. The byte 0xA0 after "null" is not JSON white space.
  const Case cases[] = {
      {"", ParseFailure::kSyntax},
      {"  ", ParseFailure::kSyntax},
      {"{", ParseFailure::kSyntax},
      {"[1,]", ParseFailure::kSyntax},
      {"{\"a\":1,}", ParseFailure::kSyntax},
      {"{'a':1}", ParseFailure::kSyntax},
      {"+1", ParseFailure::kSyntax},
      {".5", ParseFailure::kSyntax},
      {"NaN", ParseFailure::kSyntax},
      {"1e999", ParseFailure::kSyntax},
      {"/*c*/1", ParseFailure::kSyntax},
      {"\"a\nb\"", ParseFailure::kSyntax},        // raw control character
      {"\"\xff\"", ParseFailure::kSyntax},        // invalid UTF-8
      {"\"\\ud800\"", ParseFailure::kSyntax},     // lone surrogate
      {"\xEF\xBB\xBF{}", ParseFailure::kSyntax},  // byte order mark
      {"{\"a\":1,\"a\":2}", ParseFailure::kSyntax},
      {"{\"x\":{\"a\":1,\"b\":{},\"a\":2}}", ParseFailure::kSyntax},
      {std::string(1001, '[') + std::string(1001, ']'), ParseFailure::kSyntax},
      {"{} {}", ParseFailure::kTrailing},
      {"1 2", ParseFailure::kTrailing},
      {"1x", ParseFailure::kTrailing},
      {"01", ParseFailure::kTrailing},  // "0" is a whole value
      {"[1]]", ParseFailure::kTrailing},
      {"{}\f", ParseFailure::kTrailing},  // form feed is not JSON white space
      {std::string("{}\0", 3), ParseFailure::kTrailing},
      {std::string("{} \0x", 5), ParseFailure::kTrailing},
      {std::string("[1\0]", 4), ParseFailure::kSyntax},
      {std::string("\"a\0\"", 4), ParseFailure::kSyntax},
      {"null\xa0", ParseFailure::kTrailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Value> r = parse(c.text);
    ASSERT_FALSE(r.ok());
    const ParseError* e = r.error().find<ParseError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->failure, c.failure);
  }
}

TEST(JsonParseTest, KeepsDocumentOrderAndNesting) {
  // 1000 levels are accepted: when the last array opens, only 999 are on the stack.
  const Value v = mustParse(std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_TRUE(v.is_array());
  const Value o = mustParse(R"({"z":1,"a":{"y":[true,null,"s"],"b":-2},"m":0.5})");
  // Members keep document order ("z" before "a"), and the compact writer reproduces the input byte
  // for byte.
  EXPECT_EQ(writeCompact(o), R"({"z":1,"a":{"y":[true,null,"s"],"b":-2},"m":0.5})");
}

TEST(JsonWriteTest, IndentedLayout) {
  const Value v = mustParse(R"({"id":"dev-1","peers":{},"services":[],"n":[1,{"k":false}],"e":null})");
  EXPECT_EQ(writeIndented(v),
            "{\n"
            "  \"id\": \"dev-1\",\n"
            "  \"peers\": {},\n"
            "  \"services\": [],\n"
            "  \"n\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": false\n"
            "    }\n"
            "  ],\n"
            "  \"e\": null\n"
            "}\n");
  // Empty containers stay on one line even in indented output.
  EXPECT_EQ(writeIndented(Value::object()), "{}\n");
  EXPECT_EQ(writeIndented(Value::array()), "[]\n");
}

TEST(JsonWriteTest, EscapingOfCompactForms) {
  Value v = Value::object();
  v["cmd"] = "agent invitation --output <private-file> & more";
  v["ls"] = "a\u2028b\u2029c";
  v["ctl"] = std::string("q\"\\/\n\t\x01\x7f", 8);
  v["uni"] = "\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(writeCompact(v), R"({"cmd":"agent invitation --output \u003cprivate-file\u003e \u0026 more",)"
                             R"("ls":"a\u2028b\u2029c","ctl":"q\"\\/\n\t\u0001)"
                             "\x7f"
                             R"(","uni":")"
                             "\xc3\xa9\xf0\x9f\x98\x80"
                             R"("})");
  // The unescaped writer leaves U+2028 and U+2029 as their raw three-byte UTF-8 forms.
  EXPECT_EQ(writeCompactUnescaped(v),
            "{\"cmd\":\"agent invitation --output <private-file> & more\","
            "\"ls\":\"a\xe2\x80\xa8"
            "b\xe2\x80\xa9"
            "c\",\"ctl\":\"q\\\"\\\\/\\n\\t\\u0001\x7f\",\"uni\":\"\xc3\xa9\xf0\x9f\x98\x80\"}");
  // Keys are escaped the same way, and indented output too.
  Value k = Value::object();
  k["<k>"] = "&";
  EXPECT_EQ(writeCompact(k), R"({"\u003ck\u003e":"\u0026"})");
  EXPECT_EQ(writeIndented(k), "{\n  \"\\u003ck\\u003e\": \"\\u0026\"\n}\n");
  // The escapes read back as the same text.
  EXPECT_EQ(mustParse(writeCompact(v)), v);
}

TEST(JsonWriteTest, InvalidUtf8IsReplacedNotThrown) {
  Value v = Value::object();
  // The bad bytes are in the key as well as the value; each writer must replace them with U+FFFD
  // (EF BF BD) and produce text that parses again.
  v["bad\xff"] = std::string("a\xc3(b\xed\xa0\x80");
  std::string out;
  ASSERT_NO_THROW(out = writeCompact(v));
  EXPECT_EQ(out.find('\xff'), std::string::npos);
  EXPECT_NE(out.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_TRUE(parse(out).ok()) << out;
  EXPECT_TRUE(parse(writeIndented(v)).ok());
  EXPECT_TRUE(parse(writeCompactUnescaped(v)).ok());
}

TEST(JsonWriteTest, SortedMapOrdersKeysByBytes) {
  const std::map<std::string, std::string> ordered = {{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}, {"B", "0"}};
  // Byte order puts "B" (0x42) before "a" (0x61), and "\xc3\xa9" last.
  EXPECT_EQ(writeCompact(sortedMap(ordered)), "{\"B\":\"0\",\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");

  const std::unordered_map<std::string, int> unordered = {
      {"zeta", 1}, {"\xc3\xa9", 2}, {"Alpha", 3}, {"a", 4}};
  // The unordered_map goes through the sorting branch and comes out in the same byte order.
  EXPECT_EQ(writeCompact(sortedMap(unordered)), "{\"Alpha\":3,\"a\":4,\"zeta\":1,\"\xc3\xa9\":2}");

  const std::map<std::string, std::vector<std::string>> records = {{"p2", {"x"}}, {"p1", {}}};
  const Value encoded = sortedMap(records, [](const std::vector<std::string>& services) {
    Value v = Value::object();
    v["services"] = services;
    setUnlessEmpty(v, "first", services.empty() ? std::string() : services[0]);
    return v;
  });
  // "services" is written even when empty because it is assigned directly; "first" is left out for
  // p1 because setUnlessEmpty sees an empty string.
  EXPECT_EQ(writeCompact(encoded), R"({"p1":{"services":[]},"p2":{"services":["x"],"first":"x"}})");
  EXPECT_EQ(writeCompact(sortedMap(std::map<std::string, int>{})), "{}");
}

// A miniature of the profile records: a map of records inside a record.
struct Peer {
  std::string certificate;
  std::vector<std::string> services;
  std::map<std::string, std::string> clientCertificates;
};

struct Config {
  std::string id;
  std::int64_t port = 0;
  bool enabled = false;
  std::map<std::string, Peer> peers;
  std::vector<Peer> history;
};

Status decodePeer(const Value& v, Peer& p) {
  // finish refuses any key of the peer object that none of the calls above asked for.
  ObjectReader r(v);
  r.field("certificate", p.certificate);
  r.field("services", p.services);
  r.field("clientCertificates", p.clientCertificates);
  return r.finish();
}

Status decodeConfig(const Value& v, Config& c) {
  ObjectReader r(v);
  r.field("id", c.id);
  r.field("port", c.port);
  r.field("enabled", c.enabled);
  r.recordMap("peers", c.peers, decodePeer);
  r.recordList("history", c.history, decodePeer);
  return r.finish();
}

TEST(ObjectReaderTest, DecodesNestedRecords) {
  // 9223372036854775807 is read as unsigned and fits in int64. The null peer "q" becomes a default
  // Peer, and the null entries in "services" and in "history" become an empty string and a default
  // Peer.
  const Value v = mustParse(R"({
    "id": "dev-1", "port": 9223372036854775807, "enabled": true,
    "peers": {"p": {"certificate": "PEM", "services": ["ssh", null],
                    "clientCertificates": {"ssh": "c.crt"}},
              "q": null},
    "history": [{"certificate": "old"}, null]
  })");
  Config c;
  ASSERT_TRUE(decodeConfig(v, c).ok());
  EXPECT_EQ(c.id, "dev-1");
  EXPECT_EQ(c.port, INT64_MAX);
  EXPECT_TRUE(c.enabled);
  ASSERT_EQ(c.peers.size(), 2u);
  EXPECT_EQ(c.peers["p"].certificate, "PEM");
  EXPECT_EQ(c.peers["p"].services, (std::vector<std::string>{"ssh", ""}));
  EXPECT_EQ(c.peers["p"].clientCertificates.at("ssh"), "c.crt");
  EXPECT_TRUE(c.peers["q"].certificate.empty());
  ASSERT_EQ(c.history.size(), 2u);
  EXPECT_EQ(c.history[0].certificate, "old");
  EXPECT_TRUE(c.history[1].certificate.empty());
}

TEST(ObjectReaderTest, MissingAndNullLeaveTargetsUntouched) {
  Config c;
  c.id = "keep";
  c.port = 7;
  c.enabled = true;
  c.peers["old"] = Peer{};
  // Null fields count as absent, so id keeps "keep" and peers keeps its "old" entry instead of
  // being cleared.
  ASSERT_TRUE(decodeConfig(mustParse(R"({"id":null,"peers":null})"), c).ok());
  EXPECT_EQ(c.id, "keep");
  EXPECT_EQ(c.port, 7);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.peers.size(), 1u);
  // A whole null document is accepted and changes nothing.
  ASSERT_TRUE(decodeConfig(mustParse("null"), c).ok());
  EXPECT_EQ(c.id, "keep");

  const Value ab = mustParse(R"({"a":null,"b":0})");
  ObjectReader r(ab);
  EXPECT_FALSE(r.has("a"));
  EXPECT_TRUE(r.has("b"));
  EXPECT_FALSE(r.has("c"));
}

TEST(ObjectReaderTest, RefusesUnknownKeysAndWrongTypes) {
  struct Case {
    const char* text;
    const char* message;  // empty: any message
  };
  // An empty message accepts any text. 9223372036854775808 is one past INT64_MAX and fails the
  // range check; the negative case is refused as well. Errors from nested decoders come up through
  // failWith unchanged.
  const Case cases[] = {
      {R"({"id":"x","extra":1})", "json: unknown field \"extra\""},
      {R"({"peers":{"p":{"certificate":"c","Services":[]}}})", "json: unknown field \"Services\""},
      {R"({"history":[{"x":1}]})", "json: unknown field \"x\""},
      {R"({"ID":"x"})", "json: unknown field \"ID\""},  // keys match exactly
      {R"({"id":1})", ""},
      {R"({"id":true})", ""},
      {R"({"enabled":"true"})", ""},
      {R"({"enabled":1})", ""},
      {R"({"port":"1"})", ""},
      {R"({"port":1.0})", ""},
      {R"({"port":1e2})", ""},
      {R"({"port":9223372036854775808})", ""},
      {R"({"port":-9223372036854775809})", ""},
      {R"({"peers":[]})", ""},
      {R"({"peers":{"p":[]}})", ""},
      {R"({"peers":{"p":{"services":"ssh"}}})", ""},
      {R"({"peers":{"p":{"services":[1]}}})", ""},
      {R"({"peers":{"p":{"clientCertificates":{"ssh":1}}}})", ""},
      {R"({"history":{}})", ""},
      {"[]", ""},
      {"\"s\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    const Status s = decodeConfig(mustParse(c.text), config);
    ASSERT_FALSE(s.ok());
    if (*c.message != '\0') {
      EXPECT_EQ(s.error().message(), c.message);
    }
    // Decoding failures carry no ParseError, so callers can tell them apart from parse failures.
    EXPECT_FALSE(s.error().is<ParseError>());
  }
}

TEST(ObjectReaderTest, IntAndRawValueFields) {
  int small = 5;
  Value raw;
  const Value v = mustParse(R"({"n":-42,"raw":{"any":[1]}})");
  ObjectReader r(v);
  r.field("n", small);
  r.field("raw", raw);
  ASSERT_TRUE(r.finish().ok());
  EXPECT_EQ(small, -42);
  EXPECT_EQ(writeCompact(raw), R"({"any":[1]})");

  int big = 5;
  const Value big2 = mustParse(R"({"n":2147483648})");
  ObjectReader tooBig(big2);
  // 2147483648 fits in int64 but not in int, so the range check fails and big keeps its 5.
  tooBig.field("n", big);
  EXPECT_FALSE(tooBig.finish().ok());
  EXPECT_EQ(big, 5);
}

}  // namespace
}  // namespace zarn::json
