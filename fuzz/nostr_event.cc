// The signed-event reader and the serialization of its id: any text reads as
// an event or fails with a reason; a read event serializes to the JSON array
// [0,pubkey,created_at,kind,tags,content] that the JSON reader reads back to
// the same fields; the signature check answers without crashing.
#include <cstdint>
#include <string>

#include "ballotbox/nostr/event.h"
#include "common/json_parse.h"
#include "fuzz/check.h"

namespace {

// The JSON reader turns bytes that are not UTF-8 into U+FFFD, so texts are
// compared only when they are ASCII.
void checkText(const json::Value& v, const std::string& want) {
  FUZZ_CHECK(v.kind == json::Kind::String);
  if (fuzz::isASCII(want)) FUZZ_CHECK(v.string == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  auto event = nostr::readEvent(text);
  if (!event) return 0;

  const std::string serialized = nostr::serializeEvent(*event);
  auto array = json::parse(serialized, json::Trailing::Reject);
  FUZZ_CHECK(array && array->kind == json::Kind::Array && array->items.size() == 6);
  const auto& items = array->items;
  FUZZ_CHECK(items[0].raw == "0");
  checkText(items[1], event->Pubkey);
  FUZZ_CHECK(json::toInt64(items[2]) == event->CreatedAt);
  FUZZ_CHECK(json::toInt64(items[3]) == event->Kind);
  FUZZ_CHECK(items[4].kind == json::Kind::Array && items[4].items.size() == event->Tags.size());
  for (size_t i = 0; i < event->Tags.size(); ++i) {
    const json::Value& tag = items[4].items[i];
    FUZZ_CHECK(tag.kind == json::Kind::Array && tag.items.size() == event->Tags[i].size());
    for (size_t j = 0; j < event->Tags[i].size(); ++j) checkText(tag.items[j], event->Tags[i][j]);
  }
  checkText(items[5], event->Content);

  (void)nostr::eventHash(*event);
  (void)nostr::verifySignedEvent(text, event->Pubkey);
  return 0;
}
