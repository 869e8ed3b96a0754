// The health document.
#include "ops/health.h"

#include <algorithm>

#include "common/json_write.h"

namespace ops {

web::Response healthAnswer(const std::vector<RoomHealth>& rooms) {
  const bool well =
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
    out.string(room.Why.empty() ? "ok" : "failing");
    out.key("why");
    out.beginArray();
    for (const std::string& why : room.Why) out.string(why);
    out.endArray();
    out.endObject();
  }
  out.endArray();
  out.endObject();
  web::Response res = web::jsonResponse(out.take() + "\n");
  if (!well) res.result(503);
  // A health check is worth only as much as it is fresh.
  res.set("Cache-Control", "no-store");
  return res;
}

}  // namespace ops
