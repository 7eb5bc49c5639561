#pragma once
// Allocator settings for programs that pass large messages along. Called once
// at the start of main, before any thread is started.
namespace pelora::base {

// A tunnel moves its data in messages of up to a few hundred KiB, each in a
// buffer of its own. With the C library's defaults every such buffer is a
// fresh mapping or has its pages handed back when freed, so the kernel's copy
// into the next one takes a page fault per page (an eighth of the relay's
// CPU in bulk transfers). This keeps buffers up to the largest message in
// the heap and lets the heap keep what it used (up to 16 MiB unused before it
// gives memory back). Nothing where the C library has no such settings.
void KeepLargeBuffers();

// At most n heaps (arenas) for all threads. Each heap keeps what it once
// held for itself, so a burst spread over many threads' heaps leaves many
// peaks behind; a few heaps (threads keep small caches of their own in
// front of them) keep that to a few. Called at the start of main, like
// KeepLargeBuffers.
void LimitHeaps(int n);

// Gives the pages that the heaps hold unused back to the system: for a
// program that has become idle after a burst, so that its peak does not
// become its steady state. Any thread; it takes a while on a large heap, so
// not on a thread that serves connections.
void ReturnFreeMemory();

}  // namespace pelora::base
