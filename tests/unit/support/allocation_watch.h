// A seam on the standard allocator. The unit tests link with
// -Wl,--wrap=malloc,--wrap=realloc,--wrap=free, so every call of these in the
// core reaches the wrappers of allocation_watch.cpp. While an
// AllocationWatch lives they record each request and can be made to fail,
// so that the tests see the sizes the core asks for and reach its paths for
// memory that runs out. strdup is wrapped too (-Wl,--wrap=strdup), and the
// test programs replace operator new and delete (all forms), to be counted:
// test code allocates with them, so they fail only when a watch asks for it.
#ifndef DRALIN_TESTS_UNIT_SUPPORT_ALLOCATION_WATCH_H
#define DRALIN_TESTS_UNIT_SUPPORT_ALLOCATION_WATCH_H

#include <cstddef>
#include <vector>

class AllocationWatch {
 public:
  // failAfter: how many allocations succeed before every later one fails;
  // negative: none fails. With onlyOne, only that one fails and the later
  // ones succeed again. refuseNew: operator new takes part in the count and
  // fails too (std::bad_alloc; nullptr for the nothrow form), for tests whose
  // own code allocates nothing while watched.
  explicit AllocationWatch(int failAfter = -1, bool onlyOne = false, bool refuseNew = false);
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // The sizes asked for by malloc and realloc, in order.
  std::vector<size_t> Sizes() const;
  // Blocks that malloc or realloc made while watched and free has not yet
  // released.
  size_t Live() const;
  // How many allocations were refused.
  int Refused() const;
  // How many blocks strdup and operator new made while watched.
  int Counted() const;
};

#endif
