// Slugs and safe database ids: a UTF-8 walk plus ICU's simple lower case.
#include "roomconfig/slug.h"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/utf8.h"

namespace roomconfig {
namespace {

// The character at `at` in `text`: a code point and its length in bytes, or a
// single byte that does not begin a well-formed sequence.
utf8::Rune nextStep(std::string_view text, size_t at) {
  // Plain char may be signed, which would turn bytes from 0x80 up into negative numbers; the
  // decoder gets them as unsigned. Callers keep `at` below the size, so there is at least one byte
  // to read.
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return utf8::decodeRune(begin + at, begin + text.size());
}

bool isLowerAlnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

// Unlike isLowerAlnum, this accepts capitals, because safeDBName does not change case.
bool isSafeIDChar(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'_' || c == U'-';
}

}  // namespace

std::string slugify(std::string_view text) {
  std::string slug;
  slug.reserve(text.size());
  // Tracks whether the current run already has its dash, so "a - b" gives "a-b".
  bool lastWasDash = false;
  for (size_t at = 0; at < text.size();) {
    const utf8::Rune step = nextStep(text, at);
    at += step.length;
    char32_t lower = 0;
    // Lower-casing comes before the ASCII test, so a non-ASCII character whose lower case is ASCII
    // is kept. An invalid byte leaves 0, which counts as a separator.
    if (step.valid) lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(step.code)));
    if (step.valid && isLowerAlnum(lower)) {
      slug += static_cast<char>(lower);
      lastWasDash = false;
    } else if (!lastWasDash) {
      slug += '-';
      lastWasDash = true;
    }
  }
  // Runs are already collapsed, so at most one dash stands at each end; a slug that is only "-"
  // has no other character and gives the empty result.
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string safeDBName(std::string_view roomID, std::string_view prefix) {
  std::string safe;
  safe.reserve(roomID.size());
  for (size_t at = 0; at < roomID.size();) {
    const utf8::Rune step = nextStep(roomID, at);
    at += step.length;
    // One output byte per step: "a", two stray bytes and "z" give "a__z". The cast loses nothing,
    // as isSafeIDChar admits ASCII only.
    safe += step.valid && isSafeIDChar(step.code) ? static_cast<char>(step.code) : '_';
  }
  return fmt::format("{}_{}.db", prefix, safe);
}

bool isPlainSlug(std::string_view slug) {
  // Both dot names would pass the character loop below, but URL clients resolve them as the
  // current and parent path.
  if (slug.empty() || slug == "." || slug == "..") return false;
  for (const char c : slug) {
    // Bytes of a multi-byte character fall outside these ranges whether char is signed or not, so
    // non-ASCII text is refused.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (!plain) return false;
  }
  return true;
}

}  // namespace roomconfig
