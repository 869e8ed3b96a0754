// JSON writing: string escaping and integer formatting for the Writer.
#include "common/json_write.h"

#include <array>
#include <charconv>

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

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      const char e = kEscape[c];
      if (e == 0) {
        ++p;
        continue;
      }
      flush();
      out.push_back('\\');
      if (e == 'u') {
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(e);
      }
      run = ++p;
      continue;
    }
    const Rune r = decodeRune(p, end);
    if (!r.valid) {
      flush();
      out += "\\ufffd";
      run = ++p;
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      flush();
      out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
      run = p += r.length;
    } else {
      p += r.length;
    }
  }
  flush();
  out.push_back('"');
}

void appendInteger(std::string& out, int64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

}  // namespace json
