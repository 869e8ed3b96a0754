// The allocator setting of roomfeed.
#include "roomfeed/memory.h"

#include <malloc.h>

namespace roomfeed {

void keepLargeBuffersMapped() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

void returnFreedMemory() { malloc_trim(0); }

}  // namespace roomfeed
