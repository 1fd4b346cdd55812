// The stack text of a contained fault: two lines per frame, "file:line (0xpc)" and
// "\tfunction: source line". Frames are resolved from the debug information of the binary
// (errors/symbolize.h: each new address read on demand, a few KiB kept per address); source
// lines are read from the files recorded at build time, through a reader that tests replace.
// Never fails: what cannot be found is written as dunno.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svc::middleware {

// Stands for a function name, file or source line that cannot be found.
inline constexpr std::string_view dunno = "???";

// The whole content of a file; nullopt when it cannot be read.
using ReadFileFunc = std::function<std::optional<std::string>(const std::string& path)>;
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path);

// The stack text of frames (return addresses, innermost first, outermost last). Per frame:
// "%s:%d (0x%x)\n" with the source file (dunno when unknown), line and address; then, when the
// file can be read, "\t%s: %s\n" with function() and source() of the frame. A frame whose file
// cannot be read gets only its first line. A file is read once for a run of frames in it.
[[nodiscard]] std::string stack(const std::vector<void*>& frames,
                                const ReadFileFunc& read_file = ReadWholeFile);

// The short name of the function containing address pc, or dunno.
[[nodiscard]] std::string function(std::uintptr_t pc);

// A demangled C++ name shortened to its last two scope parts, without return type, parameters,
// template arguments, qualifiers and clone suffixes; a lambda stands for its call operator:
//   "void svc::db::Store<int>::Find(int) const [clone .cold]" -> "Store::Find"
//   "ns::Run()::{lambda(int)#1}::operator()(int) const"         -> "Run::{lambda#1}"
// (C++ names carry no package path, so namespaces and classes cannot be told apart.)
[[nodiscard]] std::string ShortFunctionName(std::string_view demangled);

// lines[n-1] without leading and trailing white space; dunno when n is below 1 or beyond the
// last line.
[[nodiscard]] std::string source(const std::vector<std::string>& lines, int n);

}  // namespace svc::middleware
