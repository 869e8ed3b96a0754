// The allocator setting both programs run with, so large documents do not
// stay resident after use: roomfeed's users documents, which it encodes on
// whichever worker takes a request, and ballotbox's fetched feed documents,
// which it reads on its periodic threads.
//
// What this changes about the process: malloc's mmap threshold, fixed once at
// start (keepLargeBuffersMapped, in each program's main.cc), and the heap's
// free pages given back to the system after large work (returnFreedMemory,
// malloc_trim).
#pragma once

namespace memory {

// A large room's users document is megabytes long. After the first such
// buffer is freed, glibc raises its mmap threshold above that size, and later
// buffers come from the arena of the thread that made them, where they stay
// resident after use: one document's worth of memory per thread that ever
// held one. This fixes the threshold at 256 KiB, so every large buffer lives
// in a mapping of its own and goes back to the system when freed. Call it
// once, at start, before any thread is started.
void keepLargeBuffersMapped();

// Gives the pages of freed memory back to the system when enough has been
// freed since the last time to be worth it. Large work leaves whole pages
// free in the middle of a heap (roomfeed's read of a large room fills a page
// cache of SQLite's, many small blocks freed when the connection closes),
// which glibc keeps unless asked. Called after large work only: finding out
// how much is free locks every arena of the heap, too costly after the many
// small reads and fetches of a server with many rooms, which free too little
// to matter.
void returnFreedMemory();

}  // namespace memory
