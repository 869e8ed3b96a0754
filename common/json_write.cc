// JSON writing: string escaping and integer formatting for the Writer.
#include "common/json_write.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace json {
namespace {

// For each byte below 0x80: 0 when it is copied as it is, otherwise the letter
// of its short escape, or 'u' for a \u00xx escape.
constexpr std::array<char, 128> kEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Reports whether any of the eight bytes in `w` needs more than a copy: a
// byte below 0x20 or from 0x80 up, or one of " \ < > &. Each test sets the
// high bit of a byte that passes it; a borrow can only mark a byte above one
// that passes, so "any" is exact.
inline bool needsCare(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t care = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh);
  care |= zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\'));
  care |= zeroByte(w ^ (kOnes * '<')) | zeroByte(w ^ (kOnes * '>')) | zeroByte(w ^ (kOnes * '&'));
  return care != 0;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  // Room for the worst case (every byte six bytes long, as \u00xx or \ufffd)
  // is made once; the loop then writes through a pointer.
  const size_t old = out.size();
  out.resize_and_overwrite(old + 6 * s.size() + 2, [&](char* buf, size_t) {
    char* w = buf + old;
    *w++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
      // Plain ASCII goes eight bytes at a time.
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (needsCare(word)) break;
        std::memcpy(w, p, 8);
        p += 8;
        w += 8;
      }
      if (p == end) break;
      const unsigned char c = *p;
      if (c < 0x80) {
        const char e = kEscape[c];
        if (e == 0) {
          *w++ = static_cast<char>(c);
          ++p;
          continue;
        }
        *w++ = '\\';
        if (e == 'u') {
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          *w++ = kHex[c >> 4];
          *w++ = kHex[c & 0xF];
        } else {
          *w++ = e;
        }
        ++p;
        continue;
      }
      const Rune r = decodeRune(p, end);
      if (!r.valid) {
        std::memcpy(w, "\\ufffd", 6);
        w += 6;
        ++p;
      } else if (r.code == 0x2028 || r.code == 0x2029) {
        std::memcpy(w, r.code == 0x2028 ? "\\u2028" : "\\u2029", 6);
        w += 6;
        p += r.length;
      } else {
        for (int i = 0; i < r.length; ++i) *w++ = static_cast<char>(*p++);
      }
    }
    *w++ = '"';
    return static_cast<size_t>(w - buf);
  });
}

void appendInteger(std::string& out, int64_t n) {
  // Written beside and then appended, so the string grows only by the digits:
  // a document sized in advance is not reallocated near its end.
  char digits[20];  // "-9223372036854775808"
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace json
