// Preloaded into a GIMP session: in the plug-in's process, every C++
// allocation of LENTAVO_FAIL_NEW_BYTES or more fails as memory that is not
// there does, with std::bad_alloc.  Other processes allocate as usual.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::size_t limit() {
  static const std::size_t bytes = [] {
    const char* v = std::getenv("LENTAVO_FAIL_NEW_BYTES");
    if (v == nullptr || std::strcmp(program_invocation_short_name, "gimp-lentavo") != 0) return std::size_t{0};
    return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
  }();
  return bytes;
}

void* allocate(std::size_t n) {
  const std::size_t most = limit();
  if (most != 0 && n >= most) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
