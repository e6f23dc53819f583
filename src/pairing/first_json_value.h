// Decoding the first JSON value of a text, for inputs whose readers stop after
// one value and never look at what follows (connection keys, relay answers).
// Pure function; thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zarn::pairing {

// The first JSON value of `text` (leading white space allowed); whatever
// follows it is not examined. Malformed or missing JSON gives "json: syntax error".
Result<json::Value> parseFirstJsonValue(std::string_view text);

}  // namespace zarn::pairing
