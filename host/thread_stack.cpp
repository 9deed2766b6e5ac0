// Worker thread stacks. civetweb as Debian builds it asks for 100 KiB of
// stack per thread, less than the 256 KiB an IIS worker thread gives an
// extension. An extension runs on those threads, so the host raises every
// stack size requested in the process to at least 1 MiB: this definition
// takes the place of the C library's for civetweb, and hands the raised size
// on to the C library's own.
#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

static constexpr size_t kMinimumStack = 1u << 20;

extern "C" int pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) {
  using SetStackSize = int (*)(pthread_attr_t*, size_t);
  static const SetStackSize next =
      reinterpret_cast<SetStackSize>(dlsym(RTLD_NEXT, "pthread_attr_setstacksize"));
  if (next == nullptr) return 0;  // keeps the default size, which is larger
  return next(attr, size < kMinimumStack ? kMinimumStack : size);
}
