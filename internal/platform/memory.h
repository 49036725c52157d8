// How the C library's allocator gives memory back to the system.
//
// A client can make the helper allocate in bursts (long request lines,
// answers it does not read); once a burst is over, what it took should stop
// counting as the helper's resident memory. Both calls are thread-safe.
#pragma once

namespace quorvel::platform {

// From now on, every large block (128 KiB or more) is mapped on its own and
// unmapped when it is freed. glibc does so at first, then raises that mark
// to the size of the largest such block freed (up to 32 MiB) and its trim
// mark with it, after which large blocks come from its arenas, where a
// freed one stays resident: malloc_trim gives back only whole free pages
// inside an arena and the top of the main one, not the top of a thread's
// arena. Fixing the mark keeps a burst's large blocks out of the arenas.
// macOS's allocator needs no such call: blocks above 15 KiB (32 KiB on
// larger machines) are its "large" ones, mapped on their own, and on
// machines where its "medium" blocks are engaged it madvises their free
// pages as they are freed (libmalloc's LARGE_THRESHOLD and magazine_medium).
// It does nothing there, nor with another C library.
void MapLargeBlocksApart();

// Asks the allocator to return the free memory it keeps to the system, in
// every arena or zone. What is in use stays where it is. With glibc this is
// malloc_trim(0), which gives back the free pages inside each arena; on
// macOS it is malloc_zone_pressure_relief(NULL, 0), the call libmalloc
// makes itself when the kernel reports memory pressure (it madvises the
// free pages of its tiny, small and medium regions and empties its cache of
// large blocks). Elsewhere it does nothing. Takes the allocator's locks
// while it walks: call it once a burst is over, not per allocation.
void ReturnFreeMemory();

}  // namespace quorvel::platform
