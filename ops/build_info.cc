// The build's version and revision, given by CMake for this file alone.
#include "ops/build_info.h"

namespace ops {

std::string_view buildVersion() { return TITLEVOTE_BUILD_VERSION; }

std::string_view buildRevision() { return TITLEVOTE_BUILD_REVISION; }

}  // namespace ops
