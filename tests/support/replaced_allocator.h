// Replaces the global allocator of the test binary that includes it, so that a test can
// watch or refuse what the library asks of the heap. Include it in exactly one source file
// of the binary, and define there the hook it calls before every allocation:
//
//   void on_allocation(std::size_t size);  // throw std::bad_alloc to make it fail
//
// Every form of new and delete is defined here (zentile_open uses the nothrow new), so
// that no block of another allocator is given back to free().
#ifndef ZENTILE_TESTS_SUPPORT_REPLACED_ALLOCATOR_H
#define ZENTILE_TESTS_SUPPORT_REPLACED_ALLOCATOR_H

#include <cstdlib>
#include <new>

void on_allocation(std::size_t size);

void *operator new(std::size_t size) {
  on_allocation(size);
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

#endif
