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

// Appends the escape of the ASCII byte `c`, whose kEscape entry `e` is not 0.
void appendEscape(std::string& out, unsigned char c, char e) {
  if (e != 'u') {
    const char pair[2] = {'\\', e};
    out.append(pair, 2);
    return;
  }
  const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(seq, 6);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  // The text is scanned for the bytes that need an escape; everything between
  // them (plain ASCII and well-formed UTF-8 other than U+2028 and U+2029) goes
  // out in one append per run.
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of the bytes not yet appended
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };
  while (p < end) {
    // Plain ASCII is passed over eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (needsCare(word)) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      const char e = kEscape[c];
      if (e == 0) {
        ++p;
        continue;
      }
      flush();
      appendEscape(out, c, e);
      run = ++p;
      continue;
    }
    const Rune r = decodeRune(p, end);
    if (r.valid && r.code != 0x2028 && r.code != 0x2029) {
      p += r.length;  // kept as it is, part of the run
      continue;
    }
    flush();
    if (!r.valid) {
      out.append("\\ufffd", 6);
      ++p;
    } else {
      out.append(r.code == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += r.length;
    }
    run = p;
  }
  flush();
  out.push_back('"');
}

bool isPlainAscii(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t word;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (needsCare(word)) return false;
    }
    // The last eight bytes, which overlap the words already read.
    std::memcpy(&word, p + n - 8, 8);
    return !needsCare(word);
  }
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || kEscape[c] != 0) return false;
  }
  return true;
}

size_t quotedSize(std::string_view s) {
  if (isPlainAscii(s)) return s.size() + 2;
  std::string written;
  appendString(written, s);
  return written.size();
}

void appendInteger(std::string& out, int64_t n) {
  // Formatted once, straight into the string: room for the longest integer
  // ("-9223372036854775808") is made, and the string keeps only the digits.
  // Within the capacity already reserved this is no reallocation.
  const size_t old = out.size();
  out.resize_and_overwrite(old + 20, [old, n](char* buf, size_t size) {
    return static_cast<size_t>(std::to_chars(buf + old, buf + size, n).ptr - buf);
  });
}

std::string textObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  size_t size = 4;
  for (const auto& [name, value] : members) size += quotedSize(name) + quotedSize(value) + 2;
  Writer out(size);
  out.beginObject();
  for (const auto& [name, value] : members) {
    out.key(name);
    out.string(value);
  }
  out.endObject();
  std::string text = out.take();
  text += '\n';
  return text;
}

}  // namespace json
