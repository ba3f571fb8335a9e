// Marks the storage of a pooled buffer as off limits while it sits in a pool's free list, so the
// address sanitizer stops a holder that still reads or writes it; without the sanitizer both do
// nothing.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MPS_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MPS_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MPS_POISON(p, n) ((void)(p), (void)(n))
#define MPS_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
