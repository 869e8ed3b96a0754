// JSON writing: compact output with the escaping that every JSON answer and
// feed document of the system uses, plus the UTF-8 decoding rule it shares
// with the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace json {

// One UTF-8 character at the start of a text.
struct Rune {
  char32_t code;  // the code point; U+FFFD when !valid
  int length;     // bytes taken: 1..4, and 1 for a byte that starts no valid sequence
  bool valid;
};

// Decodes the character at `p` (p < end). A byte that does not begin a
// well-formed sequence (a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate U+D800..U+DFFF, a value above U+10FFFF, the bytes
// F5..FF) gives {U+FFFD, 1, false}: each offending byte stands alone.
inline Rune decodeRune(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1, true};
  constexpr Rune kBad{0xFFFD, 1, false};
  int length = 0;
  unsigned char lo = 0x80;  // allowed range of the second byte
  unsigned char hi = 0xBF;
  char32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong below
    if (c == 0xED) hi = 0x9F;  // surrogates above
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong below
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
  } else {
    return kBad;
  }
  if (end - p < length) return kBad;
  if (p[1] < lo || p[1] > hi) return kBad;
  code = (code << 6) | (p[1] & 0x3F);
  for (int i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kBad;
    code = (code << 6) | (p[i] & 0x3F);
  }
  return {code, length, true};
}

// Appends `s` as a JSON string literal, quotes included: `"` and `\` after a
// backslash; \b \t \n \f \r; other bytes below 0x20 as \u00xx (lower-case
// hex); `<` `>` `&` as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; each byte that is not part of valid UTF-8 as \ufffd. Everything else
// is copied as it is. `s` must not point into `out`.
void appendString(std::string& out, std::string_view s);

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

}  // namespace json
