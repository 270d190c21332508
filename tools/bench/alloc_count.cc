// Counts heap allocations of the process it is preloaded into (LD_PRELOAD), for the data-path
// benchmark: a thread writes the running count to the file named by HUSHWAY_ALLOC_COUNT ten
// times a second, so the benchmark can take the count before and after a transfer.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<unsigned long long> allocations{0};

void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }

void* Report(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<long>(arg));
  char text[32];
  const timespec tick{0, 100'000'000};
  while (true) {
    const int n = std::snprintf(text, sizeof text, "%20llu\n", allocations.load());
    (void)::pwrite(fd, text, static_cast<size_t>(n), 0);
    ::nanosleep(&tick, nullptr);
  }
  return nullptr;
}

__attribute__((constructor)) void StartReporting() {
  const char* path = std::getenv("HUSHWAY_ALLOC_COUNT");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  pthread_t t;
  if (pthread_create(&t, nullptr, Report, reinterpret_cast<void*>(static_cast<long>(fd))) == 0) {
    // Named, so the benchmark can leave its wake-ups out of the program's.
    pthread_setname_np(t, "alloc-count");
    pthread_detach(t);
  }
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
int posix_memalign(void** p, size_t align, size_t n) {
  Count();
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* got = __libc_memalign(align, n);
  if (got == nullptr) return ENOMEM;
  *p = got;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  Count();
  return __libc_memalign(align, n);
}
}
