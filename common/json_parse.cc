// JSON parsing: a strict RFC 8259 parser that keeps each value's source text.
#include "common/json_parse.h"

#include <array>
#include <charconv>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/json_write.h"

namespace json {
namespace {

// Deeper documents are refused, so parsing never exhausts the stack (handlers
// may run on small coroutine stacks).
constexpr int kMaxDepth = 512;

// Input that stops early has no byte to quote, so this text carries no character and no offset.
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// Bytes below 0x80 that a string may hold without an escape.
constexpr std::array<bool, 128> kStringPlain = [] {
  // Control characters below 0x20 stay false and so end the fast path in string(); 0x7F is
  // allowed.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A byte as error texts show it: 'x', or '\xNN' when it is not printable.
std::string quoteChar(unsigned char c) {
  // Without this case the quote would print as ''', which is hard to read.
  if (c == '\'') return R"('\'')";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Appends c as one to four UTF-8 bytes. The callers replace surrogates with U+FFFD first, because
// nothing here checks for them. U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A recursive descent parser with one cursor, p_, that moves forward over the text. Its reading
// methods return false on failure after filling error_, and the callers pass that false straight
// up to parse(). A failure leaves depth_ raised and the scratch lists filled, so an instance
// serves for one parse.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()) {}

  // Under Trailing::Ignore the bytes after the value are not looked at, so "{}garbage" succeeds.
  Result<Value> parse(Trailing trailing) {
    Value v;
    skipSpace();
    if (!value(v)) return fail(std::move(error_));
    if (trailing == Trailing::Reject) {
      skipSpace();
      if (p_ != end_) return fail(invalid("after top-level value"));
    }
    return v;
  }

 private:
  // May stop at end_, so callers compare p_ with end_ before they read a byte.
  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }

  std::string_view view(const unsigned char* from, const unsigned char* to) const {
    return {reinterpret_cast<const char*>(from), static_cast<size_t>(to - from)};
  }

  // Records the error and returns false, so callers can `return error(...)`.
  bool setError(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool endOfInput() { return setError(std::string(kEndOfInput)); }
  // Reads *p_, so p_ must be before end_. The offset counts bytes from zero: in "{} x" the x is at
  // offset 3.
  std::string invalid(std::string_view context) const {
    return fmt::format("invalid character {} {} at offset {}", quoteChar(*p_), context,
                       p_ - begin_);
  }
  // The form to use when p_ may have reached the end: it then reports the end of input rather than
  // reading past the text.
  bool invalidChar(std::string_view context) {
    if (p_ == end_) return endOfInput();
    return setError(invalid(context));
  }

  // Picks the reader from the first byte; object() and array() call back here for their contents.
  // `out` must be freshly constructed, since only the fields of the kind found are set. White
  // space has to be skipped beforehand, or it would be refused as a bad first byte.
  bool value(Value& out) {
    if (p_ == end_) return endOfInput();
    const unsigned char* start = p_;
    bool ok = false;
    switch (*p_) {
      case '{':
        ok = object(out);
        break;
      case '[':
        ok = array(out);
        break;
      case '"':
        out.kind = Kind::String;
        ok = string(out.string, nullptr);
        break;
      case 't':
        out.kind = Kind::Bool;
        out.boolean = true;
        ok = literal("true");
        break;
      case 'f':
        out.kind = Kind::Bool;
        // out.boolean keeps its default of false.
        ok = literal("false");
        break;
      case 'n':
        out.kind = Kind::Null;
        ok = literal("null");
        break;
      default:
        if (*p_ == '-' || isDigit(*p_)) {
          out.kind = Kind::Number;
          ok = number();
          if (ok) out.number = view(start, p_);
        } else {
          return invalidChar("looking for beginning of value");
        }
    }
    // p_ now stands just past the value, so raw covers it without the white space around it.
    if (ok) out.raw = view(start, p_);
    return ok;
  }

  // Does not look at what follows the word: "nullx" stops at the x, and the caller decides whether
  // that byte is allowed there.
  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return endOfInput();
      if (*p_ != static_cast<unsigned char>(word[i])) {
        return invalidChar(fmt::format("in literal {} (expecting {})", word,
                                       quoteChar(static_cast<unsigned char>(word[i]))));
      }
    }
    return true;
  }

  // Also succeeds on no digits at all, so number() checks the first digit itself where one is
  // required.
  bool digits() {
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return true;
  }

  // Checks the grammar and moves p_ past the literal without computing a value. Expects p_ at a
  // '-' or a digit.
  bool number() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return endOfInput();
    }
    // A leading zero ends the integer part, so "01" is the number 0 followed by a stray 1.
    if (*p_ == '0') {
      ++p_;
    } else if (isDigit(*p_)) {
      digits();
    } else {
      return invalidChar("in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      // "1." fails with the end of input, "1.e5" with the e as the invalid character.
      if (p_ == end_ || !isDigit(*p_)) return invalidChar("after decimal point in numeric literal");
      digits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return invalidChar("in exponent of numeric literal");
      digits();
    }
    return true;
  }

  // Reads a string literal at p_ (its opening quote) into `out`; `raw`, when
  // given, receives the text between the quotes.
  bool string(std::string& out, std::string_view* raw) {
    const unsigned char* start = ++p_;
    // Fast path: no escapes and valid UTF-8, so the text is the value.
    while (p_ < end_) {
      const unsigned char c = *p_;
      if (c < 0x80) {
        if (kStringPlain[c]) {
          ++p_;
          continue;
        }
        if (c == '"') {
          out.assign(view(start, p_));
          if (raw) *raw = view(start, p_);
          ++p_;
          return true;
        }
        break;
      }
      const Rune r = decodeRune(p_, end_);
      if (!r.valid) break;
      p_ += r.length;
    }
    // Keep the clean start and go on byte by byte from p_, which is at an escape, a control
    // character, invalid UTF-8 or the end.
    out.assign(view(start, p_));
    while (true) {
      if (p_ == end_) return endOfInput();
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c < 0x20) return setError(invalid("in string literal"));
      if (c == '\\') {
        // escape() has already moved p_ past the whole escape.
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      const Rune r = decodeRune(p_, end_);
      if (r.valid) {
        out.append(reinterpret_cast<const char*>(p_), static_cast<size_t>(r.length));
      } else {
        // Only the decoded text is repaired; raw still shows the source bytes.
        appendUtf8(out, 0xFFFD);
      }
      p_ += r.length;
    }
    if (raw) *raw = view(start, p_);
    ++p_;
    return true;
  }

  // Reads four hex digits at p_ into `code`.
  bool hex4(char32_t& code) {
    // Each digit shifts the code by four bits, so 00e9 becomes 0xE9. On a bad digit p_ stays on
    // it, which gives the error its offset.
    code = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return endOfInput();
      const int h = ascii::hexDigit(static_cast<char>(*p_));
      if (h < 0) return setError(invalid("in \\u hexadecimal character escape"));
      code = (code << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  // Decodes the escape at p_ (its backslash) onto `out`.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return endOfInput();
    const unsigned char c = *p_;
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return setError(invalid("in string escape code"));
    }
    ++p_;
    if (plain != 0) {
      out.push_back(plain);
      return true;
    }
    char32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate pairs with a directly following low-surrogate escape;
      // anything else leaves it alone, and it reads as U+FFFD.
      char32_t low = 0;
      const unsigned char* save = p_;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        p_ += 2;
        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
          appendUtf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
          return true;
        }
        error_.clear();  // a bad second escape is reported when it is read
      }
      p_ = save;
      code = 0xFFFD;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    appendUtf8(out, code);
    return true;
  }

  // Counts one more open container; each successful way out of object() and array() must lower
  // depth_ again. It runs before the bracket is passed, so the error gives the bracket's offset.
  bool enter() {
    if (++depth_ > kMaxDepth) {
      return setError(fmt::format("exceeded max depth at offset {}", p_ - begin_));
    }
    return true;
  }

  // Returns the emptied list of the current depth, with its capacity kept. Call it after enter(),
  // since depth_ 0 would index below the first list.
  template <class T>
  std::vector<T>& scratch(std::deque<std::vector<T>>& levels) {
    if (levels.size() < static_cast<size_t>(depth_)) levels.resize(static_cast<size_t>(depth_));
    auto& s = levels[static_cast<size_t>(depth_ - 1)];
    s.clear();
    return s;
  }

  // The elements of one array or object are collected on a list kept per
  // nesting level and reused, then moved into a vector of exactly their
  // number: big documents hold many small objects, and growing each vector
  // by doubling would waste time and memory.
  template <class T>
  static void settle(std::vector<T>& from, std::vector<T>& to) {
    // The views inside the elements point into the parsed text, not into the list, so moving the
    // elements leaves them valid.
    to.reserve(from.size());
    for (auto& x : from) to.push_back(std::move(x));
    from.clear();
  }

  // Collects the members in the list of this depth and hands them to `out` only once the closing
  // brace is read.
  bool object(Value& out) {
    out.kind = Kind::Object;
    if (!enter()) return false;
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    auto& members = scratch(memberLevels_);
    while (true) {
      // Also reached after a comma, so a '}' there is refused and a trailing comma is an error.
      if (p_ == end_ || *p_ != '"')
        return invalidChar("looking for beginning of object key string");
      // This reference stays valid while value() recurses, because nested objects fill the lists
      // of deeper levels.
      Member& m = members.emplace_back();
      if (!string(m.name, &m.rawName)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return invalidChar("after object key");
      ++p_;
      skipSpace();
      if (!value(m.value)) return false;
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        break;
      }
      return invalidChar("after object key:value pair");
    }
    settle(members, out.members);
    --depth_;
    return true;
  }

  // Works like object(), with its own set of lists. After a comma value() must find an element, so
  // "[1,]" fails on the ']'.
  bool array(Value& out) {
    out.kind = Kind::Array;
    if (!enter()) return false;
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    auto& items = scratch(itemLevels_);
    while (true) {
      if (!value(items.emplace_back())) return false;
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        break;
      }
      return invalidChar("after array element");
    }
    settle(items, out.items);
    --depth_;
    return true;
  }

  const unsigned char* begin_;
  // The next unread byte; equal to end_ once the text is used up.
  const unsigned char* p_;
  const unsigned char* end_;
  // Containers open at the moment, which also selects the scratch list.
  int depth_ = 0;
  std::string error_;
  // Deques, so that a new level never moves the lists of the outer ones.
  std::deque<std::vector<Member>> memberLevels_;
  std::deque<std::vector<Value>> itemLevels_;
};

}  // namespace

// Each call gets a new Parser, so no depth, error or list is carried over.
Result<Value> parse(std::string_view text, Trailing trailing) {
  return Parser(text).parse(trailing);
}

Result<int64_t> toInt64(const Value& v) {
  if (v.kind != Kind::Number) {
    return fail(fmt::format("json: cannot read {} as an integer", kindName(v.kind)));
  }
  const std::string_view s = v.number;
  // Looking for these first makes a huge fraction fail as "not an integer" instead of as out of
  // range. It goes by spelling, so 1e0 is refused too.
  if (s.find_first_of(".eE") != std::string_view::npos) {
    return fail(fmt::format("json: number {} is not an integer", s));
  }
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return fail(fmt::format("json: number {} is outside the signed 64-bit range", s));
  }
  // Catches a Value whose number text was not filled in by the parser, such as an empty one.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return fail(fmt::format("json: number {} is not an integer", s));
  }
  return n;
}

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  // Reached only for a Kind that is none of the enumerators, for example one made by a cast.
  return "value";
}

}  // namespace json
