// Request targets and path cleaning: any target splits or fails with a
// reason; a cleaned path is rooted, has no empty, "." or ".." segment, and
// cleaning it again changes nothing; a decoded path escaped again splits back
// to itself.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "http/message.h"
#include "http/router.h"

namespace {

void checkClean(std::string_view path) {
  const std::string clean = web::cleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(web::cleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  const std::string_view view = clean;
  FUZZ_CHECK(view.find("/./") == std::string::npos && view.find("/../") == std::string::npos);
  FUZZ_CHECK(!view.ends_with("/.") && !view.ends_with("/.."));
  // A trailing "/" stays when the path had one.
  if (path.ends_with('/')) FUZZ_CHECK(view.ends_with('/'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkClean(text);
  auto target = web::parseTarget(text);
  if (!target) return 0;
  checkClean(target->path);
  if (target->path.starts_with('/')) {
    const std::string escaped = web::escapePath(target->path);
    auto again = web::parseTarget(escaped);
    FUZZ_CHECK(again && again->path == target->path && again->rawQuery.empty());
    const std::string location = web::locationOf(target->path, target->rawQuery);
    FUZZ_CHECK(location.starts_with(escaped));
  }
  return 0;
}
