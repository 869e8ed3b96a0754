// The answer of /health on an operator's port, the same in both programs.
#pragma once

#include <string>
#include <vector>

#include "http/message.h"

namespace ops {

// One room's state as a health check found it: what is wrong, in words;
// nothing when the room is well.
struct RoomHealth {
  std::string Slug;
  std::vector<std::string> Why;
};

// 200 when every room is well, else 503, with the JSON document
// {"state":"ok"|"failing","rooms":[{"slug","state","why":[...]},...]}, the
// rooms in the order given, each "ok" or "failing" with its reasons.
web::Response healthAnswer(const std::vector<RoomHealth>& rooms);

}  // namespace ops
