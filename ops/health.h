// The answer of /health on an operator's port, the same in both programs.
#pragma once

#include <string>
#include <vector>

#include "common/json_write.h"
#include "http/message.h"

namespace ops {

// One room's state as a health check found it: what is wrong, in words;
// nothing when the room is well.
struct RoomHealth {
  std::string Slug;
  std::vector<std::string> Why;
};

// A room file that gave no served room: the file, its error, and the slug
// answered "This room is not available" (empty: none).
struct FailedFile {
  std::string File;
  std::string Error;
  std::string Slug;
};

// The failed files as a JSON array [{"file","error"[,"slug"]},...], as
// /health and POST /reload answer them.
void writeFailedFiles(json::Writer& out, const std::vector<FailedFile>& failed);

// 200 when every room is well and no room file failed, else 503, with the
// JSON document
// {"state":"ok"|"failing","rooms":[{"slug","state","why":[...]},...]}, the
// rooms in the order given, each "ok" or "failing" with its reasons; with
// failed files, also "failed":[{"file","error"[,"slug"]},...] after "rooms".
web::Response healthAnswer(const std::vector<RoomHealth>& rooms,
                           const std::vector<FailedFile>& failed = {});

// The answer to every request under the slug of a room that failed to load:
// 503 "This room is not available".
web::Response roomUnavailable();

}  // namespace ops
