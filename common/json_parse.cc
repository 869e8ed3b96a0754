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

// The one error text without an offset: steps that run out of input report it through
// endOfInput(), so a truncated document reads the same wherever it was cut.
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// Bytes below 0x80 that a string may hold without an escape.
constexpr std::array<bool, 128> kStringPlain = [] {
  // Filled at compile time. It has 128 entries, so a caller must check that the byte is below 0x80
  // before indexing. Control bytes below 0x20 stay false, which sends them to the slower loop in
  // Reader::string that refuses them.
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
  // The quote itself gets a backslash so that the shown text stays unambiguous. Other examples: a
  // newline shows as '\x0a', and the first byte of a multi-byte character as '\xc3', since bytes
  // are shown one at a time.
  if (c == '\'') return R"('\'')";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Encodes one code point as one to four bytes: the lead byte carries the length mark and the top
// bits, each following byte six more. U+20AC gives 0xE0|0x2, 0x80|0x02, 0x80|0x2C, that is E2 82
// AC. There is no check for surrogates here; escape() replaces lone ones before calling.
template <class Out>
void appendUtf8(Out& out, char32_t c) {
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

// Where a string read only to be checked goes: nowhere.
struct Discard {
  // These are the operations that Reader::string, escape and appendUtf8 use on their output, so
  // skip() runs the very same checks as a real read without storing any text. A new operation used
  // there must be added here too.
  void assign(std::string_view) {}
  void push_back(char) {}
  void append(const char*, size_t) {}
};

// The parser proper: builds the tree of Values with the reader's steps.
class Parser {
 public:
  explicit Parser(std::string_view text) : reader_(text) {}

  // Trailing text is looked at only under Trailing::Reject. Either way the returned Value holds
  // views into the text given to the constructor, not into this Parser, so it may outlive the
  // Parser but not the text.
  Result<Value> parse(Trailing trailing) {
    Value v;
    if (!value(v)) return fail(reader_.error());
    if (trailing == Trailing::Reject && !reader_.atEnd()) return fail(reader_.error());
    return v;
  }

 private:
  bool value(Value& out) {
    if (!reader_.peek(out.kind)) return false;
    // Taken after peek has skipped white space, so `raw` starts at the value's first byte and, as
    // each read stops right behind its value, ends at its last. For " [1, 2] " raw is "[1, 2]".
    const size_t start = reader_.offset();
    bool ok = false;
    switch (out.kind) {
      case Kind::Object:
        ok = object(out);
        break;
      case Kind::Array:
        ok = array(out);
        break;
      case Kind::String:
        ok = reader_.readString(out.string);
        break;
      case Kind::Bool:
        ok = reader_.readBool(out.boolean);
        break;
      case Kind::Null:
        ok = reader_.readNull();
        break;
      case Kind::Number:
        ok = reader_.readNumber(out.number);
        break;
    }
    if (ok) out.raw = reader_.textBetween(start, reader_.offset());
    return ok;
  }

  template <class T>
  std::vector<T>& scratch(std::deque<std::vector<T>>& levels) {
    // The depth counts objects and arrays together and is at least 1 here, because the caller has
    // just entered a non-empty one. Members and items have separate deques indexed by the same
    // depth, so a level used only by arrays leaves an unused empty list among the member levels.
    const auto depth = static_cast<size_t>(reader_.depth());
    if (levels.size() < depth) levels.resize(depth);
    auto& s = levels[depth - 1];
    s.clear();
    return s;
  }

  // The elements of one array or object are collected on a list kept per
  // nesting level and reused, then moved into a vector of exactly their
  // number: big documents hold many small objects, and growing each vector
  // by doubling would waste time and memory.
  template <class T>
  static void settle(std::vector<T>& from, std::vector<T>& to) {
    to.reserve(from.size());
    for (auto& x : from) to.push_back(std::move(x));
    from.clear();
  }

  bool object(Value& out) {
    bool empty = false;
    if (!reader_.beginObject(empty)) return false;
    if (empty) return true;
    auto& members = scratch(memberLevels_);
    for (bool more = true; more;) {
      // The reference stays good while value() recurses: a nested object collects on the list of a
      // deeper level, so this list does not grow until the next turn of the loop.
      Member& m = members.emplace_back();
      if (!reader_.memberName(m.name, &m.rawName)) return false;
      if (!value(m.value)) return false;
      if (!reader_.endMember(more)) return false;
    }
    settle(members, out.members);
    return true;
  }

  bool array(Value& out) {
    bool empty = false;
    if (!reader_.beginArray(empty)) return false;
    if (empty) return true;
    auto& items = scratch(itemLevels_);
    for (bool more = true; more;) {
      if (!value(items.emplace_back())) return false;
      if (!reader_.endItem(more)) return false;
    }
    settle(items, out.items);
    return true;
  }

  Reader reader_;
  // Deques, so that a new level never moves the lists of the outer ones.
  std::deque<std::vector<Member>> memberLevels_;
  std::deque<std::vector<Value>> itemLevels_;
};

}  // namespace

// The text is walked as unsigned char so that bytes from 0x80 up compare as 128 to 255 instead of
// as negative numbers, which the range tests and the table lookup depend on.
Reader::Reader(std::string_view text)
    : begin_(reinterpret_cast<const unsigned char*>(text.data())),
      p_(begin_),
      end_(begin_ + text.size()) {}

void Reader::skipSpace() {
  while (p_ < end_ && isSpace(*p_)) ++p_;
}

// The offsets are not checked: both must come from offset() on this reader, with `from` not after
// `to`.
std::string_view Reader::textBetween(size_t from, size_t to) const {
  return {reinterpret_cast<const char*>(begin_ + from), to - from};
}

// A false answer also records an error, so it counts as a failed step. The reading place is left
// on the first byte that is not white space, the one the error names.
bool Reader::atEnd() {
  skipSpace();
  if (p_ == end_) return true;
  return setError(invalid("after top-level value"));
}

// Records the error and returns false, so callers can `return setError(...)`.
bool Reader::setError(std::string message) {
  error_ = std::move(message);
  return false;
}

bool Reader::endOfInput() { return setError(std::string(kEndOfInput)); }

// Reads the byte at p_, so p_ must be before end_. Callers that may be at the end go through
// invalidChar, which reports the end of input instead.
std::string Reader::invalid(std::string_view context) const {
  return fmt::format("invalid character {} {} at offset {}", quoteChar(*p_), context, p_ - begin_);
}

bool Reader::invalidChar(std::string_view context) {
  if (p_ == end_) return endOfInput();
  return setError(invalid(context));
}

// Decides by the first byte alone: "nope" is reported as Null and "-x" as Number, and it is the
// read that follows which refuses them. `kind` is left as it was on failure.
bool Reader::peek(Kind& kind) {
  skipSpace();
  if (p_ == end_) return endOfInput();
  switch (*p_) {
    case '{':
      kind = Kind::Object;
      return true;
    case '[':
      kind = Kind::Array;
      return true;
    case '"':
      kind = Kind::String;
      return true;
    case 't':
    case 'f':
      kind = Kind::Bool;
      return true;
    case 'n':
      kind = Kind::Null;
      return true;
    default:
      if (*p_ == '-' || isDigit(*p_)) {
        kind = Kind::Number;
        return true;
      }
      return invalidChar("looking for beginning of value");
  }
}

bool Reader::readNull() { return literal("null"); }

// Relies on peek having found 't' or 'f' here: any byte other than 't' selects "false". `out` is
// set before the word is checked, so it means something only when the read succeeds.
bool Reader::readBool(bool& out) {
  out = *p_ == 't';
  return literal(out ? "true" : "false");
}

bool Reader::readNumber(std::string_view& out) {
  const unsigned char* start = p_;
  if (!number()) return false;
  out = {reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)};
  return true;
}

bool Reader::readString(std::string& out, std::string_view* raw) { return string(out, raw); }

// Recurses once per nesting level; beginObject and beginArray refuse a level beyond kMaxDepth,
// which bounds the recursion. An empty object or array was already read past by its begin step, so
// its loop must not run and `more` starts as !empty.
bool Reader::skip() {
  Kind kind = Kind::Null;
  if (!peek(kind)) return false;
  switch (kind) {
    case Kind::Object: {
      bool empty = false;
      if (!beginObject(empty)) return false;
      for (bool more = !empty; more;) {
        Discard discard;
        if (!name(discard, nullptr) || !skip() || !endMember(more)) return false;
      }
      return true;
    }
    case Kind::Array: {
      bool empty = false;
      if (!beginArray(empty)) return false;
      for (bool more = !empty; more;) {
        if (!skip() || !endItem(more)) return false;
      }
      return true;
    }
    case Kind::String: {
      Discard discard;
      return string(discard, nullptr);
    }
    case Kind::Bool: {
      bool b = false;
      return readBool(b);
    }
    case Kind::Null:
      return readNull();
    case Kind::Number:
      return number();
  }
  return false;
}

// Advances along with the comparison, so an error names the first byte that differs: "nulx" gives
// "invalid character 'x' in literal null (expecting 'l') at offset 3". What follows the word is
// left to the next step, so "nullx" passes here and fails at endMember, endItem or atEnd.
bool Reader::literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return endOfInput();
    if (*p_ != static_cast<unsigned char>(word[i])) {
      return invalidChar(fmt::format("in literal {} (expecting {})", word,
                                     quoteChar(static_cast<unsigned char>(word[i]))));
    }
  }
  return true;
}

// Checks the form only and converts nothing, so the length and size of a number are not limited
// here. The caller must have a byte at p_, as peek ensures.
bool Reader::number() {
  auto digits = [this] {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  };
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) return endOfInput();
  }
  // A leading zero ends the integer part. For "01" the number read is "0" and the "1" is left for
  // the next step, which refuses it where a comma, a closing bracket or the end is due.
  if (*p_ == '0') {
    ++p_;
  } else if (isDigit(*p_)) {
    digits();
  } else {
    return invalidChar("in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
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
template <class Out>
bool Reader::string(Out& out, std::string_view* raw) {
  auto view = [](const unsigned char* from, const unsigned char* to) {
    return std::string_view(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
  };
  // Steps over the opening quote; `start` then marks the text between the quotes for both loops.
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
  // The fast path stopped at an escape, a control byte, invalid UTF-8 or the end of the text. What
  // it passed is taken over unchanged, and the loop below goes on from the same byte, appending
  // piece by piece.
  out.assign(view(start, p_));
  while (true) {
    if (p_ == end_) return endOfInput();
    const unsigned char c = *p_;
    if (c == '"') break;
    // Control bytes must be written as escapes, so a raw newline or tab inside a string fails
    // here.
    if (c < 0x20) return setError(invalid("in string literal"));
    if (c == '\\') {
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
      appendUtf8(out, 0xFFFD);
    }
    p_ += r.length;
  }
  if (raw) *raw = view(start, p_);
  ++p_;
  return true;
}

// Reads four hex digits at p_ into `code`.
bool Reader::hex4(char32_t& code) {
  // On a bad digit p_ stays on it, so the error gives its offset. Digits accumulate from the
  // highest: "20ac" goes 0x2, 0x20, 0x20A, 0x20AC.
  code = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    if (p_ == end_) return endOfInput();
    const int h = ascii::hexDigit(static_cast<char>(*p_));
    if (h < 0) return setError(invalid("in \\u hexadecimal character escape"));
    code = (code << 4) | static_cast<char32_t>(h);
  }
  return true;
}

namespace {

// The character a one-letter escape ("\n") stands for; 0 for any other
// letter ('u' among them).
char plainEscape(unsigned char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return static_cast<char>(letter);
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

// Decodes the escape at p_ (its backslash) onto `out`.
template <class Out>
bool Reader::escape(Out& out) {
  ++p_;
  if (p_ == end_) return endOfInput();
  const unsigned char c = *p_;
  const char plain = plainEscape(c);
  // Tested before p_ moves on, so that the error shows the letter after the backslash.
  if (plain == 0 && c != 'u') return setError(invalid("in string escape code"));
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

// Counts the level before testing it, so 512 nested levels pass and the 513th fails, even when it
// is empty. It runs before the bracket is consumed, so the offset is that of the bracket.
bool Reader::enter() {
  if (++depth_ > kMaxDepth) {
    return setError(fmt::format("exceeded max depth at offset {}", p_ - begin_));
  }
  return true;
}

bool Reader::beginObject(bool& empty) {
  if (!enter()) return false;
  ++p_;
  skipSpace();
  // At the end of the text `empty` is false and the step still succeeds; the missing member is
  // then reported by name(). The level is left at once when empty, since no endMember will be
  // called for it.
  empty = p_ < end_ && *p_ == '}';
  if (empty) {
    ++p_;
    --depth_;
  }
  return true;
}

template <class Out>
bool Reader::name(Out& out, std::string_view* raw) {
  // Also where a trailing comma is caught: after the comma in {"a":1,} a name is required, and '}'
  // is refused.
  if (p_ == end_ || *p_ != '"') return invalidChar("looking for beginning of object key string");
  if (!string(out, raw)) return false;
  skipSpace();
  if (p_ == end_ || *p_ != ':') return invalidChar("after object key");
  ++p_;
  skipSpace();
  return true;
}

bool Reader::memberName(std::string& out, std::string_view* raw) { return name(out, raw); }

// Must follow a complete value. Closing the object lowers the depth that beginObject raised, so
// the two have to stay paired for depth() and the limit to hold.
bool Reader::endMember(bool& more) {
  skipSpace();
  if (p_ < end_ && *p_ == ',') {
    ++p_;
    skipSpace();
    more = true;
    return true;
  }
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  return invalidChar("after object key:value pair");
}

bool Reader::beginArray(bool& empty) {
  if (!enter()) return false;
  ++p_;
  skipSpace();
  empty = p_ < end_ && *p_ == ']';
  if (empty) {
    ++p_;
    --depth_;
  }
  return true;
}

// After a comma `more` is true without a look at what follows, so in [1,] it is the peek for the
// next element that refuses the ']'.
bool Reader::endItem(bool& more) {
  skipSpace();
  if (p_ < end_ && *p_ == ',') {
    ++p_;
    skipSpace();
    more = true;
    return true;
  }
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  return invalidChar("after array element");
}

Result<Value> parse(std::string_view text, Trailing trailing) {
  return Parser(text).parse(trailing);
}

Result<int64_t> toInt64(const Value& v) {
  if (v.kind != Kind::Number) {
    return fail(fmt::format("json: cannot read {} as an integer", kindName(v.kind)));
  }
  return toInt64(v.number);
}

Result<int64_t> toInt64(std::string_view s) {
  // Goes by how the number is written, not by its value: 1.0 and 1e3 are refused although both are
  // whole.
  if (s.find_first_of(".eE") != std::string_view::npos) {
    return fail(fmt::format("json: number {} is not an integer", s));
  }
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return fail(fmt::format("json: number {} is outside the signed 64-bit range", s));
  }
  // Catches an empty text and any characters left over after the digits, which matter when the
  // literal does not come from the parser. Example of the range check above: 9223372036854775807
  // is read, one more fails.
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
  return "value";
}

}  // namespace json
