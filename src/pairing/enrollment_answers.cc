/*
 * Turns relay answer bodies into values. answerObject takes only the first JSON value of a body
 * and requires it to be an object, and stringMember copies one optional string member.
 * decodePairingPublic, decodeAnswerId and refusalCode all read their members this way. Missing and
 * null members give empty strings, while non-string members give an error. refusalCode turns every
 * error into an empty code.
 */
#include "pairing/enrollment_answers.h"

#include "base/json.h"
#include "pairing/first_json_value.h"

namespace zarn::pairing {

namespace {

// Reads the string member `key` of `object` into `out`; absent or null leaves it empty.
Status stringMember(const json::Value& object, const char* key, std::string& out) {
  // A duplicate key is not an error here; find returns whichever entry the JSON library kept.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return {};
  }
  if (!it->is_string()) {
    return Error(std::string("json: cannot unmarshal ") + it->type_name() + " into string field \"" + key +
                 "\"");
  }
  out = it->get<std::string>();
  return {};
}

Result<json::Value> answerObject(std::string_view body) {
  ZARN_ASSIGN(json::Value value, parseFirstJsonValue(body));
  if (!value.is_object()) {
    return Error(std::string("json: cannot unmarshal ") + value.type_name() + " into an object");
  }
  return value;
}

}  // namespace

Result<PairingPublic> decodePairingPublic(std::string_view body) {
  ZARN_ASSIGN(json::Value value, answerObject(body));
  PairingPublic out;
  ZARN_TRY(stringMember(value, "certificate", out.certificate));
  ZARN_TRY(stringMember(value, "caCertificate", out.caCertificate));
  ZARN_TRY(stringMember(value, "expiresAt", out.expiresAt));
  return out;
}

Result<std::string> decodeAnswerId(std::string_view body) {
  ZARN_ASSIGN(json::Value value, answerObject(body));
  std::string id;
  ZARN_TRY(stringMember(value, "id", id));
  return id;
}

std::string refusalCode(std::string_view body) {
  Result<json::Value> value = answerObject(body);
  std::string code;
  // An unreadable body and a non-string "code" both give an empty code, the same as an absent one.
  if (!value.ok() || !stringMember(*value, "code", code).ok()) {
    return {};
  }
  return code;
}

}  // namespace zarn::pairing
