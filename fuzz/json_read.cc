// The JSON parser: any bytes either parse or fail with a reason. A parsed
// value's source text lies inside the input and parses alone to the same
// value; what parses with nothing after it also parses when trailing text is
// ignored.
#include <cstdint>

#include "common/json_parse.h"
#include "fuzz/check.h"

namespace {

bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.number != b.number || a.string != b.string)
    return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!sameValue(a.items[i], b.items[i])) return false;
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].name != b.members[i].name || a.members[i].rawName != b.members[i].rawName)
      return false;
    if (!sameValue(a.members[i].value, b.members[i].value)) return false;
  }
  return true;
}

void readNumbers(const json::Value& v) {
  if (v.kind == json::Kind::Number) (void)json::toInt64(v);
  for (const json::Value& item : v.items) readNumbers(item);
  for (const json::Member& m : v.members) readNumbers(m.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  auto ignoring = json::parse(text, json::Trailing::Ignore);
  auto strict = json::parse(text, json::Trailing::Reject);
  if (strict) FUZZ_CHECK(ignoring && sameValue(*strict, *ignoring));
  if (!ignoring) return 0;
  const std::string_view raw = ignoring->raw;
  FUZZ_CHECK(raw.data() >= text.data() && raw.data() + raw.size() <= text.data() + text.size());
  auto alone = json::parse(raw, json::Trailing::Reject);
  FUZZ_CHECK(alone && sameValue(*alone, *ignoring));
  readNumbers(*ignoring);
  return 0;
}
