/*
 * Print walks each recorded stack outwards from operator new, with FrameAt turning addresses into
 * names, until it meets a service function. The allocation is then added to two maps, one keyed by
 * function and line and one by file, and PrintSites sorts and prints each of them. The cache of
 * resolved addresses lives in the SiteReport, so using one object for several paths saves
 * resolving the same code again.
 */
#include "bench/alloc/sites.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "bench/alloc/function_name.h"
#include "service/base/errors/symbolize.h"

namespace bench::alloc {
namespace {

struct Site {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  // Filled for the table by function only. In the table by file it stays empty, and PrintSites
  // then leaves out the "via" note.
  std::map<std::string, std::uint64_t> via;  // the function that called operator new
};

void PrintSites(const char* title, const std::map<std::string, Site>& sites, int requests,
                std::size_t limit) {
  // Sorts pointers to the map's entries instead of copying them, so the map must not lose entries
  // until printing is done.
  std::vector<const std::pair<const std::string, Site>*> top;
  for (const auto& site : sites) top.push_back(&site);
  std::sort(top.begin(), top.end(),
            [](const auto* a, const auto* b) { return a->second.count > b->second.count; });
  std::printf("  %10s %10s  %s\n", "allocs/req", "bytes/req", title);
  for (std::size_t i = 0; i < top.size() && i < limit; ++i) {
    const Site& site = top[i]->second;
    std::printf("  %10.2f %10.1f  %s", static_cast<double>(site.count) / requests,
                static_cast<double>(site.bytes) / requests, top[i]->first.c_str());
    if (!site.via.empty()) {
      auto via = std::max_element(site.via.begin(), site.via.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
      // The key is the function name, two spaces, then file and line, so the part before the first
      // space is the function. The note is dropped when the service function called operator new
      // itself.
      if (via->first != top[i]->first.substr(0, top[i]->first.find(' '))) {
        std::printf("  [via %s%s]", via->first.c_str(), site.via.size() > 1 ? ", ..." : "");
      }
    }
    std::printf("\n");
  }
}

}  // namespace

const SiteReport::Frame& SiteReport::FrameAt(void* return_address) {
  // A return address points behind its call, possibly at the next statement or function. One byte
  // back lies inside the call instruction, which gives the line of the call.
  const void* pc = static_cast<char*>(return_address) - 1;
  auto it = frames_.find(pc);
  if (it == frames_.end()) {
    svc::errors::CodeLocation at = svc::errors::Symbolize(pc);
    Frame frame{at.function.empty() ? "?" : ShortName(at.function),
                std::filesystem::path(at.file).filename().string(), at.line};
    it = frames_.emplace(pc, std::move(frame)).first;
  }
  // A std::map leaves its elements in place when others are added, so this reference, and the
  // pointer Print keeps, outlast later insertions.
  return it->second;
}

void SiteReport::Print(const char* path_name, const StackRecord* records, std::size_t recorded,
                       std::uint64_t counted, int requests) {
  std::map<std::string, Site> by_line;
  std::map<std::string, Site> by_file;
  for (std::size_t r = 0; r < recorded; ++r) {
    const StackRecord& record = records[r];
    // Frame 0 is the recorder, then the counting allocator's helpers and operator new itself.
    std::string via;
    const Frame* service = nullptr;
    for (std::uint32_t f = 1; f < record.depth; ++f) {
      const Frame& frame = FrameAt(record.frames[f]);
      // Either test is enough: the file catches the allocator's helpers, and the name catches
      // operator new when its file is not known.
      if (frame.file == "counting_allocator.cpp" || frame.function.rfind("operator new", 0) == 0) {
        continue;
      }
      if (via.empty()) via = frame.function;
      if (IsServiceFunction(frame.function)) {
        service = &frame;
        break;
      }
    }
    // Used for both tables when none of the stored frames is a service function, which includes
    // stacks whose service frame lies deeper than kFrames.
    std::string line_key = "(no service frame)";
    std::string file_key = line_key;
    if (service != nullptr) {
      file_key = service->file;
      line_key = service->function + "  " + service->file + ":" + std::to_string(service->line);
    }
    for (Site* site : {&by_line[line_key], &by_file[file_key]}) {
      ++site->count;
      site->bytes += record.size;
    }
    ++by_line[line_key].via[via];
  }
  // The average uses the counted allocations, so it holds even when the table was full: 24,000
  // over 2,000 requests give 12.00. The tables below cover recorded stacks only, so with 400,000
  // of 500,000 recorded they add up to four fifths of it.
  std::printf("\n%s: %.2f allocations per request (%llu of %llu recorded, %d requests)\n",
              path_name, static_cast<double>(counted) / requests,
              static_cast<unsigned long long>(recorded), static_cast<unsigned long long>(counted),
              requests);
  PrintSites("by source file of the first service frame", by_file, requests, 15);
  PrintSites("by first service frame  [via the caller of operator new]", by_line, requests, 30);
}

}  // namespace bench::alloc
