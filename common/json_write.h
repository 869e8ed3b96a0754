// JSON writing: compact output with the escaping that every JSON answer and
// feed document of the system uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/utf8.h"

namespace json {

// The UTF-8 decoding rule that the writer shares with the reader.
using utf8::decodeRune;
using utf8::Rune;

// Appends `s` as a JSON string literal, quotes included: `"` and `\` after a
// backslash; \b \t \n \f \r; other bytes below 0x20 as \u00xx (lower-case
// hex); `<` `>` `&` as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; each byte that is not part of valid UTF-8 as \ufffd. Everything else
// is copied as it is. `s` must not point into `out`.
void appendString(std::string& out, std::string_view s);

// Whether `s` is ASCII that appendString writes between its quotes as it is:
// no byte below 0x20 or from 0x80 up, and none of " \ < > &. (Other text may
// also come out unchanged; this answers false for it.)
bool isPlainAscii(std::string_view s);

// The bytes appendString appends for `s`, quotes included.
size_t quotedSize(std::string_view s);

// Appends an integer in plain decimal.
void appendInteger(std::string& out, int64_t n);

// An appending writer of compact JSON (no white space). It places the commas
// and colons itself; the caller supplies a well-formed sequence of calls
// (inside an object every value follows a key(), and begins and ends pair up);
// the writer does not check this.
class Writer {
 public:
  Writer() = default;
  // Starts with room for `reserveBytes` bytes of output.
  explicit Writer(std::size_t reserveBytes) { out_.reserve(reserveBytes); }

  void beginObject() {
    separate();
    out_.push_back('{');
    comma_ = false;
  }
  void endObject() {
    out_.push_back('}');
    comma_ = true;
  }
  void beginArray() {
    separate();
    out_.push_back('[');
    comma_ = false;
  }
  void endArray() {
    out_.push_back(']');
    comma_ = true;
  }
  // Writes a member name and its colon; the next call writes the value.
  void key(std::string_view name) {
    separate();
    appendString(out_, name);
    out_.push_back(':');
    comma_ = false;
  }
  void string(std::string_view s) {
    separate();
    appendString(out_, s);
    comma_ = true;
  }
  void integer(int64_t n) {
    separate();
    appendInteger(out_, n);
    comma_ = true;
  }
  void boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    comma_ = true;
  }
  void null() {
    separate();
    out_ += "null";
    comma_ = true;
  }

  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // The text written so far.
  const std::string& str() const { return out_; }
  // Hands over the text and leaves the writer empty, ready for a new document.
  std::string take() {
    std::string out = std::move(out_);
    out_.clear();
    comma_ = false;
    return out;
  }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
  }

  std::string out_;
  bool comma_ = false;  // a complete value was written at this level
};

// A JSON document of one object whose members are all texts, written in the
// order given, with its closing line feed: {"a":"x","b":"y"}\n. The small
// answers of the request handlers.
std::string textObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace json
