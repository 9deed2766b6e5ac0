// The check of the fuzz targets: a broken invariant prints where it broke
// and aborts, which libFuzzer reports as a crash and saves the input.
#ifndef DRALIN_FUZZ_FUZZ_CHECK_H
#define DRALIN_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);  \
      abort();                                                                       \
    }                                                                                \
  } while (0)

#endif
