// JSON parsing: a small parser that keeps the source text of every value, and
// its steps as a pull reader for decoding a text without a tree of it.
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

// A pull reader: the parser's steps one value at a time, for readers that
// decode a document straight into their own records instead of into a tree
// of Values. Each step reads what the parser reads at that point and fails
// with the error text the parser gives there, so a reader that walks a text
// by these steps accepts and refuses it as parse() does. After a step fails,
// error() holds its text and no further step may be taken.
//
// An object is read as beginObject, then for each member memberName, the
// value (a read or skip()), and endMember, which says whether another member
// follows; an array the same way with beginArray and endItem.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // The kind of the value at the reading place, white space skipped, which
  // is not consumed: fails at the end of the text or on a byte that begins
  // no value. Each read below starts at a value that peek found of its kind.
  bool peek(Kind& kind);
  bool readNull();
  bool readBool(bool& out);
  // The number's literal exactly as written.
  bool readNumber(std::string_view& out);
  // Escapes decoded; each byte that is not part of valid UTF-8 read as
  // U+FFFD. `raw`, when given, receives the text between the quotes.
  bool readString(std::string& out, std::string_view* raw = nullptr);
  // Reads over one value of any kind, checking it as parse() does.
  bool skip();

  // At an object: `empty` when it has no members, and it is then read past.
  // An object or array nested deeper than parse() takes fails here.
  bool beginObject(bool& empty);
  // The next member's name (as readString gives it) and its colon.
  bool memberName(std::string& name, std::string_view* raw = nullptr);
  // After a member's value: `more` when a comma follows, false at the
  // object's end, which is read past.
  bool endMember(bool& more);
  bool beginArray(bool& empty);
  bool endItem(bool& more);

  // Offsets into the text, and the text between two of them.
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  std::string_view textBetween(size_t from, size_t to) const;
  // The number of objects and arrays the reading place is inside.
  int depth() const { return depth_; }
  // Whether only white space is left; when not, error() says what follows,
  // as parse() with Trailing::Reject does.
  bool atEnd();

  // The text of the step that failed.
  const std::string& error() const { return error_; }

 private:
  void skipSpace();
  bool setError(std::string message);
  bool endOfInput();
  std::string invalid(std::string_view context) const;
  bool invalidChar(std::string_view context);
  bool literal(std::string_view word);
  bool number();
  template <class Out>
  bool string(Out& out, std::string_view* raw);
  bool hex4(char32_t& code);
  template <class Out>
  bool escape(Out& out);
  bool enter();
  template <class Out>
  bool name(Out& out, std::string_view* raw);

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  int depth_ = 0;
  std::string error_;
};

// Reads a Number as a signed 64-bit integer: fails on a fraction, an exponent
// or a value outside the signed 64-bit range.
Result<int64_t> toInt64(const Value& v);
// The same for a number's literal, as Reader::readNumber gives it.
Result<int64_t> toInt64(std::string_view number);

// The name of a JSON kind as error texts give it: "null", "bool", "number",
// "string", "array" or "object".
std::string_view kindName(Kind kind);

}  // namespace json
