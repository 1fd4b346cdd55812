/*
 * Each operator new form here ends in Allocate or AllocateAligned, which first counts the request
 * and, while a recording runs, lets Record store its stack, then takes memory from malloc or
 * posix_memalign. The throwing forms add OrThrow, while the nothrow forms turn failure into null.
 * Every operator delete form calls free, so both allocation paths must keep returning memory that
 * free accepts. LoadUnwinder belongs before the first StartRecording, and StopRecording before the
 * caller reads its table.
 */
#include "bench/alloc/counting_allocator.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace bench::alloc {
namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};

std::atomic<bool> g_recording{false};
StackRecord* g_records = nullptr;
std::size_t g_capacity = 0;
std::atomic<std::size_t> g_record_next{0};
// Set while this thread is taking a stack. If backtrace itself allocates, the nested operator new
// is still counted, but Record returns at once instead of calling itself without end.
thread_local bool t_in_record = false;

void Record(std::size_t size) {
  if (t_in_record) return;
  t_in_record = true;
  // The atomic increment gives each allocation a slot of its own, so threads never share a record.
  // The index keeps growing when the table is full, and only the store is skipped.
  const std::size_t slot = g_record_next.fetch_add(1, std::memory_order_relaxed);
  if (slot < g_capacity) {
    StackRecord& r = g_records[slot];
    r.size = static_cast<std::uint32_t>(size);
    r.depth = static_cast<std::uint32_t>(::backtrace(r.frames, kFrames));
  }
  t_in_record = false;
}

inline void Count(std::size_t size) {
  // Relaxed order is enough for plain sums, of which callers use the difference between two
  // readings. The two counters are not updated as one step, so a reading taken in between can
  // include an allocation without its bytes.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  if (g_recording.load(std::memory_order_relaxed)) [[unlikely]]
    Record(size);
}

void* Allocate(std::size_t size) {
  // Stands outside the loop, so a request counts once however often the new-handler makes it
  // retry, and also when it fails in the end.
  Count(size);
  for (;;) {
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // takes one byte. It is still counted as 0 bytes.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    // The standard protocol for operator new: the handler frees memory, throws or installs another
    // handler, and then the allocation is tried again. Without a handler the loop ends with null.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  Count(size);
  std::size_t align = static_cast<std::size_t>(alignment);
  // posix_memalign rejects an alignment below the size of a pointer: where pointers have 8 bytes,
  // a requested 4 becomes 8.
  if (align < sizeof(void*)) align = sizeof(void*);
  for (;;) {
    void* p = nullptr;
    if (::posix_memalign(&p, align, size == 0 ? 1 : size) == 0) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* OrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

Counts Counted() { return {g_allocations.load(), g_bytes.load()}; }

void LoadUnwinder() {
  void* frames[4];
  (void)::backtrace(frames, 4);
}

void StartRecording(StackRecord* records, std::size_t capacity) {
  g_records = records;
  g_capacity = capacity;
  g_record_next = 0;
  // Set last, after the table, its capacity and slot 0 are in place. Raised earlier, it would send
  // allocations to the previous table or to a null one.
  g_recording = true;
}

std::size_t StopRecording() {
  g_recording = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The slot index may have run past the table: with a capacity of 400,000 and 400,005
  // allocations, 400,000 records are filled.
  return std::min(g_record_next.load(), g_capacity);
}

}  // namespace bench::alloc

using bench::alloc::Allocate;
using bench::alloc::AllocateAligned;
using bench::alloc::OrThrow;

void* operator new(std::size_t size) { return OrThrow(Allocate(size)); }
void* operator new[](std::size_t size) { return OrThrow(Allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {  // a new-handler may throw
    return nullptr;
  }
}
// Forwards to the single-object form, which does the counting, so an array is counted once.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return OrThrow(AllocateAligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return OrThrow(AllocateAligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}

// GCC takes a call of these, once inlined into a caller of the operator new above, for a
// mismatched pair; both sides are malloc/free here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// free also takes memory from posix_memalign, so the aligned forms need neither the alignment nor
// the size.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
