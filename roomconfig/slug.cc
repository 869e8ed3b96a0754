// Slugs and safe database ids: a small UTF-8 walk plus ICU's simple lower case.
#include "roomconfig/slug.h"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace roomconfig {
namespace {

// One step of a UTF-8 walk: a code point and its length in bytes, or a single
// byte that does not begin a well-formed sequence (valid == false, length 1).
// Overlong forms, surrogates and values above U+10FFFF are not well-formed.
struct Step {
  char32_t codePoint = 0;
  size_t length = 1;
  bool valid = false;
};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

Step nextStep(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const size_t left = text.size() - at;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  size_t length = 0;
  unsigned char low = 0x80;  // the allowed range of the second byte
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // no overlong forms
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};
  }
  if (left < length || byte(1) < low || byte(1) > high) return {};
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(byte(i))) return {};
  }

  char32_t cp = b0 & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return {cp, length, true};
}

bool isLowerAlnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

bool isSafeIDChar(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'_' || c == U'-';
}

}  // namespace

std::string slugify(std::string_view text) {
  std::string slug;
  slug.reserve(text.size());
  bool lastWasDash = false;
  for (size_t at = 0; at < text.size();) {
    const Step step = nextStep(text, at);
    at += step.length;
    char32_t lower = 0;
    if (step.valid) lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(step.codePoint)));
    if (step.valid && isLowerAlnum(lower)) {
      slug += static_cast<char>(lower);
      lastWasDash = false;
    } else if (!lastWasDash) {
      slug += '-';
      lastWasDash = true;
    }
  }
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string safeDBName(std::string_view roomID, std::string_view prefix) {
  std::string safe;
  safe.reserve(roomID.size());
  for (size_t at = 0; at < roomID.size();) {
    const Step step = nextStep(roomID, at);
    at += step.length;
    safe += step.valid && isSafeIDChar(step.codePoint) ? static_cast<char>(step.codePoint) : '_';
  }
  return fmt::format("{}_{}.db", prefix, safe);
}

bool isPlainSlug(std::string_view slug) {
  if (slug.empty() || slug == "." || slug == "..") return false;
  for (const char c : slug) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (!plain) return false;
  }
  return true;
}

}  // namespace roomconfig
