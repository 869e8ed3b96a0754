// UTF-8 decoding, one character at a time, with one rule for what is
// well-formed: the JSON reader and writer and the slug maker all use it.
#pragma once

#include <string_view>

namespace utf8 {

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

// Reports whether all of `text` is well-formed UTF-8 by decodeRune's rule.
inline bool isValid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const Rune r = decodeRune(p, end);
    if (!r.valid) return false;
    p += r.length;
  }
  return true;
}

}  // namespace utf8
