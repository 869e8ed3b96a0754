// What build a program is, for <program>_build_info: the project's version and
// the commit of the checkout it was configured from.
#pragma once

#include <string_view>

namespace ops {

// The project's version as CMake's project() gives it ("1.0.0").
std::string_view buildVersion();

// The commit the build was configured at (12 hex digits); "unknown" when the
// source tree was no git checkout then. Taken when CMake configures, so a
// commit made since without a new configure is not seen.
std::string_view buildRevision();

}  // namespace ops
