// JSON parsing: a small parser that keeps the source text of every value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

// One parsed JSON value. Views point into the parsed text, which must outlive
// the value.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;         // Bool
  std::string_view number;      // Number: the literal exactly as written
  std::string string;           // String: escapes decoded; each byte that is not
                                // part of valid UTF-8 read as U+FFFD
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order, repeats kept
  std::string_view raw;         // the value's whole source text

  bool isNull() const { return kind == Kind::Null; }
};

struct Member {
  std::string_view rawName;  // the name as written between its quotes, escapes
                             // not decoded
  std::string name;          // the name with escapes decoded
  Value value;
};

// How text after the first value is treated.
enum class Trailing {
  Reject,  // request bodies: only white space may follow the value
  Ignore,  // feed documents, whoami answers: whatever follows is not read
};

// Parses one JSON value from `text`. Fails on malformed JSON and on an empty
// text (only white space). The error text says what was wrong and where.
Result<Value> parse(std::string_view text, Trailing trailing);

// Reads a Number as a signed 64-bit integer: fails on a fraction, an exponent
// or a value outside the signed 64-bit range.
Result<int64_t> toInt64(const Value& v);

// The name of a JSON kind as error texts give it: "null", "bool", "number",
// "string", "array" or "object".
std::string_view kindName(Kind kind);

}  // namespace json
