/*
 * Turns a code address into a function name, file and line. Symbolize asks the cache first; on a
 * miss Resolve finds the loaded object holding the address, has debuginfo::Locate search that
 * object's file, and falls back to the dynamic linker's symbols for the name. Threads share the
 * cache, but its mutex is not held while an address is resolved, so a slow lookup does not block
 * hits.
 */
#include "service/base/errors/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "service/base/debuginfo/locate.h"

namespace svc::errors {
namespace {

// __cxa_demangle returns a malloc'd buffer, hence std::free. A name it cannot demangle, such as
// the C name "main", comes back unchanged.
std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled != nullptr ? std::string(demangled.get()) : name;
}

// The loaded object whose segments hold an address: its file and load bias.
struct LoadedObject {
  std::uintptr_t pc = 0;
  bool found = false;
  std::string path;
  std::uintptr_t bias = 0;
};

// Callback of dl_iterate_phdr: 1 ends the walk at the object that holds pc, 0 moves on to the
// next.
int FindObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& object = *static_cast<LoadedObject*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    // Comparing the distance from start avoids overflow in start + p_memsz; with start 0x1000 and
    // size 0x200, 0x11ff is inside and 0x1200 is not.
    if (object.pc < start || object.pc - start >= segment.p_memsz) continue;
    object.found = true;
    // The executable is listed without a name.
    const bool named = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0';
    object.path = named ? info->dlpi_name : "/proc/self/exe";
    object.bias = info->dlpi_addr;
    return 1;
  }
  return 0;
}

// The dynamic symbol holding pc, as the dynamic linker knows it: for code the files name nothing
// for (or cannot be read).
std::string DynamicSymbol(std::uintptr_t pc) {
  Dl_info info;
  void* entry = nullptr;
  if (dladdr1(reinterpret_cast<void*>(pc), &info, &entry, RTLD_DL_SYMENT) == 0 ||
      info.dli_sname == nullptr || info.dli_saddr == nullptr || entry == nullptr) {
    return std::string();
  }
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  // A symbol of size 0 matches nothing, and a pc at start + st_size is already past the end.
  return pc >= start && pc - start < symbol->st_size ? std::string(info.dli_sname) : std::string();
}

CodeLocation Resolve(std::uintptr_t pc) {
  CodeLocation location;
  LoadedObject object;
  object.pc = pc;
  dl_iterate_phdr(FindObject, &object);
  if (!object.found) return location;
  // The file is searched by link-time address: pc 0x7f0000001139 with bias 0x7f0000000000 is
  // looked up as 0x1139.
  const debuginfo::SourceLocation found = debuginfo::Locate(object.path, pc - object.bias);
  location.function = found.function.empty() ? DynamicSymbol(pc) : found.function;
  if (!location.function.empty()) location.function = Demangle(location.function);
  // File and line are set together or not at all; a line above INT_MAX would not fit the int
  // field.
  if (!found.file.empty() && found.line <= INT_MAX) {
    location.file = found.file;
    location.line = static_cast<int>(found.line);
  }
  return location;
}

// Answers per address, the oldest dropped first.
class Cache {
 public:
  bool Find(std::uintptr_t pc, CodeLocation& out) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(pc);
    if (it == entries_.end()) return false;
    out = it->second;
    return true;
  }

  void Add(std::uintptr_t pc, const CodeLocation& location) {
    std::lock_guard lock(mutex_);
    // Two threads may miss the same pc and both resolve it; the second stops here, so order_ holds
    // each key once, in step with entries_.
    if (!entries_.emplace(pc, location).second) return;
    order_.push_back(pc);
    // The 1025th address pushes out the first, leaving 1024.
    if (order_.size() > kCachedAddresses) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uintptr_t, CodeLocation> entries_;
  std::deque<std::uintptr_t> order_;
};

Cache& TheCache() {
  static Cache* cache = new Cache();  // never destroyed: lookups may run during exit
  return *cache;
}

}  // namespace

CodeLocation Symbolize(const void* pc) {
  CodeLocation location;
  if (pc == nullptr) return location;
  const auto address = reinterpret_cast<std::uintptr_t>(pc);
  if (TheCache().Find(address, location)) return location;
  try {
    location = Resolve(address);
  } catch (...) {  // out of memory: an empty answer, not cached
    return CodeLocation();
  }
  // An answer with empty fields is cached too, so an unknown address is not searched again while
  // it stays in the cache.
  TheCache().Add(address, location);
  return location;
}

}  // namespace svc::errors
