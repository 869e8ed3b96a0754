// The health document.
#include "ops/health.h"

#include <algorithm>

#include "common/json_write.h"

namespace ops {

// Builds the JSON health document and the 503 answer for a room that is not available. One flag
// decides both the overall state and the HTTP status, so the two cannot disagree. writeFailedFiles
// writes a bare array, and a caller that wants it inside an object writes the key first, as
// healthAnswer does.
void writeFailedFiles(json::Writer& out, const std::vector<FailedFile>& failed) {
  out.beginArray();
  for (const FailedFile& file : failed) {
    out.beginObject();
    out.key("file");
    out.string(file.File);
    out.key("error");
    out.string(file.Error);
    if (!file.Slug.empty()) {
      out.key("slug");
      out.string(file.Slug);
    }
    out.endObject();
  }
  out.endArray();
}

web::Response healthAnswer(const std::vector<RoomHealth>& rooms,
                           const std::vector<FailedFile>& failed) {
  // With no rooms and no failed files this is true, as all_of holds for an empty range, and the
  // answer is 200 "ok".
  const bool well =
      failed.empty() &&
      std::all_of(rooms.begin(), rooms.end(), [](const RoomHealth& r) { return r.Why.empty(); });
  json::Writer out;
  out.beginObject();
  out.key("state");
  out.string(well ? "ok" : "failing");
  out.key("rooms");
  out.beginArray();
  for (const RoomHealth& room : rooms) {
    out.beginObject();
    out.key("slug");
    out.string(room.Slug);
    out.key("state");
    // Judged by this room alone: a well room stays "ok" in a document that is "failing" because of
    // another.
    out.string(room.Why.empty() ? "ok" : "failing");
    out.key("why");
    out.beginArray();
    for (const std::string& why : room.Why) out.string(why);
    out.endArray();
    out.endObject();
  }
  out.endArray();
  if (!failed.empty()) {
    out.key("failed");
    writeFailedFiles(out, failed);
  }
  out.endObject();
  web::Response res = web::jsonResponse(out.take() + "\n");
  if (!well) res.result(503);
  // A health check is worth only as much as it is fresh.
  res.set("Cache-Control", "no-store");
  return res;
}

}  // namespace ops

namespace ops {

web::Response roomUnavailable() {
  web::Response res = web::plainError(503, "This room is not available");
  // Keeps a cache from repeating the refusal once the room can be served again.
  res.set("Cache-Control", "no-store");
  return res;
}

}  // namespace ops
