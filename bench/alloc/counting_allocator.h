// The allocation counter of the benchmark: counting_allocator.cpp replaces every form of the
// global operator new/delete of the program it is linked into by one that counts allocations and
// their bytes in two process-wide atomics (every thread is counted) and allocates with malloc.
// While recording, operator new also stores the stack of each allocation in a table the caller
// provides (no allocation there). Counted() and the recording calls are thread-safe; only one
// recording runs at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench::alloc {

struct Counts {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
};

// The allocations of the process so far, and their bytes.
[[nodiscard]] Counts Counted();

constexpr int kFrames = 32;

// One recorded allocation: its size and the return addresses of its stack, innermost first
// (frame 0 is inside the recorder).
struct StackRecord {
  std::uint32_t depth;
  std::uint32_t size;
  void* frames[kFrames];
};

// Loads the unwinder, so that the first recorded stack does not allocate inside operator new.
void LoadUnwinder();

// Starts storing the stacks of all allocations of every thread into records[0, capacity); later
// ones are counted but not stored.
void StartRecording(StackRecord* records, std::size_t capacity);

// Stops storing, waits 50 ms for a record in flight on another thread to be finished, and returns
// the number of records filled.
std::size_t StopRecording();

}  // namespace bench::alloc
