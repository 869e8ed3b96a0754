// HTTP dates and Range values, as a request's If-Modified-Since,
// If-Unmodified-Since, If-Range and Range headers bring them: a read date
// written as an HTTP date reads back to itself; ranges read against a size lie
// inside it, each at least one byte long. The first eight bytes give the size.
#include <cstdint>
#include <cstring>

#include "fuzz/check.h"
#include "http/message.h"
#include "http/static_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  if (auto when = web::parseHttpDate(text)) {
    const std::string written = web::httpDate(*when);
    FUZZ_CHECK(web::parseHttpDate(written) == *when);
  }

  int64_t contentSize = 0;
  std::string_view value = text;
  if (size >= sizeof contentSize) {
    uint64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    contentSize = static_cast<int64_t>(raw >> 1);  // not negative: a file's size
    value.remove_prefix(sizeof raw);
  }
  for (int64_t sizeUsed : {contentSize, contentSize % 4096, int64_t{0}}) {
    auto ranges = web::parseRange(value, sizeUsed);
    if (!ranges) continue;
    for (const web::ByteRange& r : *ranges) {
      FUZZ_CHECK(r.start >= 0 && r.length > 0);
      FUZZ_CHECK(r.start < sizeUsed && r.length <= sizeUsed - r.start);
    }
  }
  return 0;
}
