#include "internal/platform/memory.h"

#include <stdlib.h>  // names the C library (__GLIBC__)

#if defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvel::platform {

void MapLargeBlocksApart() {
#if !defined(__APPLE__) && defined(__GLIBC__)
  // glibc's own first mark; setting it turns off the raising.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ReturnFreeMemory() {
#if defined(__APPLE__)
  (void)malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace quorvel::platform
