// JSON reading into records: the lenient decoding that request bodies and feed
// documents use, on values of the parser (common/json_parse.h, included here
// for the callers that parse as well).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_parse.h"

namespace json {

// Reports whether two names are equal under Unicode simple case folding
// (so "K", "k" and U+212A KELVIN SIGN all match).
bool equalFold(std::string_view a, std::string_view b);

// Lenient decoding of an object into a record.
//
// Each Field names a JSON key and says how a value is stored. decodeObject
// walks the members in document order; a member whose name equals a field's
// name exactly, or failing that equals it under equalFold, is given to that
// field (so a repeated key leaves the last value). Null leaves the field as it
// was; members that match no field are ignored. A value of the wrong JSON type
// fails the whole object. A null in place of the object counts as an object
// without members (as a null member leaves its field alone); any other
// non-object fails. Request bodies choose their own rule for null through
// decodeBody.
struct Field {
  std::string_view name;
  // Stores a value; returns an error for a value of the wrong type.
  std::function<Status(const Value&)> assign;
  // When false (the usual case), a null member is skipped and never reaches
  // `assign`. A raw field takes null as the text "null".
  bool takesNull = false;
};

Status decodeObject(const Value& v, std::initializer_list<Field> fields);

// What a request body of JSON null means to an endpoint. Endpoints differ, so
// each states its own rule.
enum class NullBody {
  Invalid,    // null is not an object: the body is invalid
  NoMembers,  // null counts as an object without members
};

// Parses a request body and decodes it into `fields` as decodeObject does.
// Fails on an empty body, malformed JSON, text after the value, a value that
// is not an object (null aside, which `null` decides) and a member of the
// wrong type; the error text says which.
Status decodeBody(std::string_view body, NullBody null, std::initializer_list<Field> fields);

// Field makers for the common kinds. `out` must outlive the decodeObject call.
Field textField(std::string_view name, std::string& out);
Field intField(std::string_view name, int64_t& out);
// Keeps the member's source text unparsed, whatever JSON value it is, null
// included (stored as "null").
Field rawField(std::string_view name, std::string& out);

// The error for a value of the wrong JSON kind for a field, for custom fields
// to match the makers above: "json: cannot unmarshal <kind> into field
// <field> of type <type>".
Error typeError(const Value& v, std::string_view field, std::string_view type);
// The same for a value of that kind, for readers that hold no Value.
Error typeError(Kind kind, std::string_view field, std::string_view type);

}  // namespace json
