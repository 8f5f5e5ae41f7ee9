// Debug-only checks of what the store's comments state as invariants.  KOV_INVARIANT(cond)
// costs nothing in a normal build; in a build with KOV_CHECK_INVARIANTS (the sanitizer and
// Debug builds) a condition that does not hold prints where and aborts, so that the tests
// stop at the first broken invariant instead of at its consequences.
#pragma once

#ifdef KOV_CHECK_INVARIANTS
#include <cstdio>
#include <cstdlib>
#define KOV_INVARIANT(cond)                                                              \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                     \
        }                                                                                \
    } while (0)
#else
#define KOV_INVARIANT(cond) \
    do {                    \
    } while (0)
#endif
