// The allocator setting of both programs.
#include "common/memory.h"

#include <malloc.h>

#include <atomic>

namespace memory {
namespace {

// Free heap bytes, in all arenas, as malloc counts them right after the last
// trim. Pages that trim could not give back (a free chunk smaller than a page,
// or one next to a block in use) stay counted, so the growth since then is the
// measure of what a new trim could return.
std::atomic<size_t> freeAfterLastTrim{0};

// How much more must be free than after the last trim before a trim is worth
// its cost.
constexpr size_t kTrimWorthBytes = 4 << 20;

}  // namespace

void keepLargeBuffersMapped() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

void returnFreedMemory() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer has its own allocator: glibc's heap is not in use, and
  // mallinfo2, which it does not intercept, walks glibc's arenas uninitialised.
  return;
#endif
  // Every trim sends madvise over the free pages, and each of those calls
  // flushes the TLB of every CPU that runs a thread of this process: costly
  // when thousands of small reads do it, so only a large free is given back.
  if (mallinfo2().fordblks < freeAfterLastTrim.load(std::memory_order_relaxed) + kTrimWorthBytes)
    return;
  malloc_trim(0);
  freeAfterLastTrim.store(mallinfo2().fordblks, std::memory_order_relaxed);
}

}  // namespace memory
