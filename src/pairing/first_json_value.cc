#include "pairing/first_json_value.h"

#include <sstream>
#include <string>

namespace zarn::pairing {

Result<json::Value> parseFirstJsonValue(std::string_view text) {
  // The stream form of the parser stops after one complete value.
  std::istringstream in{std::string(text)};
  json::Value value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return Error("json: syntax error");
  }
  return value;
}

}  // namespace zarn::pairing
