/*
 * Checks Symbolize on a known call site, on addresses outside loaded code and from several
 * threads. ReturnAddressInCaller supplies the known address and records its line in call_line for
 * the first test.
 */
#include "service/base/errors/symbolize.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace svc::errors {
namespace {

int call_line = 0;  // the line of the call in ReturnAddressInCaller

// Must stay out of line: inlined, it would give the return address of ReturnAddressInCaller
// itself.
__attribute__((noinline)) const void* ReturnAddress() { return __builtin_return_address(0); }

__attribute__((noinline)) const void* ReturnAddressInCaller() {
  // The call must stay on the very next line for call_line to be right.
  call_line = __LINE__ + 1;
  const void* address = ReturnAddress();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return address;
}

TEST(SymbolizeTest, NamesTheFunctionFileAndLineOfACallSite) {
  const char* return_address = static_cast<const char*>(ReturnAddressInCaller());
  // One byte back lies inside the call; the return address may already belong to the next line.
  const CodeLocation at = Symbolize(return_address - 1);
  EXPECT_NE(at.function.find("ReturnAddressInCaller"), std::string::npos) << at.function;
  EXPECT_EQ(at.file, __FILE__);
  EXPECT_EQ(at.line, call_line);
}

TEST(SymbolizeTest, UnknownAddressesGiveEmptyFields) {
  // Null returns at once, while 16 goes through the lookup and is expected in no loaded segment.
  for (const void* pc : {static_cast<const void*>(nullptr), reinterpret_cast<const void*>(16)}) {
    const CodeLocation at = Symbolize(pc);
    EXPECT_EQ(at.function, "");
    EXPECT_EQ(at.file, "");
    EXPECT_EQ(at.line, 0);
  }
}

TEST(SymbolizeTest, EveryThreadGetsTheSameAnswer) {
  const char* pc = static_cast<const char*>(ReturnAddressInCaller()) - 1;
  // This call leaves the answer in the cache, so the threads test concurrent hits.
  const CodeLocation expected = Symbolize(pc);
  std::vector<CodeLocation> seen(4);
  std::vector<std::thread> threads;
  for (CodeLocation& out : seen) threads.emplace_back([&out, pc] { out = Symbolize(pc); });
  for (std::thread& t : threads) t.join();
  for (const CodeLocation& at : seen) {
    EXPECT_EQ(at.function, expected.function);
    EXPECT_EQ(at.file, expected.file);
    EXPECT_EQ(at.line, expected.line);
  }
}

}  // namespace
}  // namespace svc::errors
