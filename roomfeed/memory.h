// The allocator setting roomfeed runs with, so large documents do not stay
// resident after they are sent.
//
// What this changes about the process: malloc's mmap threshold, fixed once at
// start (keepLargeBuffersMapped, in roomfeed/main.cc), and the heap's free
// pages given back to the system after a large users read (returnFreedMemory,
// malloc_trim).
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
// freed since the last time to be worth it. A read of a large room fills a
// page cache of SQLite's, many small blocks that leave whole pages free in the
// middle of the heap once the connection closes, which glibc keeps unless
// asked. Called after a large users read only: finding out how much is free
// locks every arena of the heap, too costly for the many small reads of a
// server with many rooms, which free too little to matter.
void returnFreedMemory();

}  // namespace roomfeed
