// The system clock that rooms read unless a test sets another.
#include "ballotbox/room.h"

#include <ctime>

namespace ballotbox {

int64_t systemNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace ballotbox
