// The allocator setting roomfeed runs with, so large documents do not stay
// resident after they are sent.
#pragma once

namespace roomfeed {

// A large room's users document is megabytes long and is encoded on whichever
// worker thread takes the request. After the first such buffer is freed,
// glibc raises its mmap threshold above that size, and later buffers come from
// the worker's own arena, where they stay resident after use: one document's
// worth of memory per worker thread. This fixes the threshold at 256 KiB, so
// every large buffer lives in a mapping of its own and goes back to the
// system when freed. Call it once, at start, before any thread is started.
void keepLargeBuffersMapped();

// Gives the pages of freed memory back to the system when enough has been
// freed since the last time to be worth it. A read of a large room builds its
// map while the previous one is still served; once that one is freed, its many
// small blocks leave whole pages free in the middle of the heap, which glibc
// keeps unless asked. Called after each users read; a small room's read frees
// too little and gives nothing back.
void returnFreedMemory();

}  // namespace roomfeed
