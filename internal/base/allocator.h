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

}  // namespace pelora::base
