// Where the recorded allocations come from (ALLOC_SITES): each recorded stack is charged to the
// first function of the service on it (ShortName, file and line), and the sites are printed per
// request, largest first: by source file, then by function with the caller of operator new.
// Code addresses are symbolized once and kept. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "bench/alloc/counting_allocator.h"

namespace bench::alloc {

class SiteReport {
 public:
  // Prints the report of one path: `recorded` records of the `counted` allocations made over
  // `requests` requests.
  void Print(const char* path_name, const StackRecord* records, std::size_t recorded,
             std::uint64_t counted, int requests);

 private:
  // Where a return address points: the short name of its function, its file's name and line.
  struct Frame {
    std::string function;
    std::string file;
    int line = 0;
  };

  const Frame& FrameAt(void* return_address);

  std::map<const void*, Frame> frames_;
};

}  // namespace bench::alloc
