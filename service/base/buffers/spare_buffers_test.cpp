/*
 * Checks which buffers a thread's spare list keeps, what state they come back in, and that threads
 * have separate lists. Capacity is what tells a reused buffer from a new one.
 */
#include "service/base/buffers/spare_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace svc::buffers {
namespace {

// Each test runs on a thread of its own, so it starts with no spares.
template <class Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  // Joining here keeps variables captured by reference alive until the body is done.
  thread.join();
}

using Spares = SpareBuffers<std::string>;

TEST(SpareBuffersTest, GivenStorageComesBackEmptyWithItsCapacity) {
  OnFreshThread([] {
    std::string buffer = "some answer";
    buffer.reserve(4096);
    Spares::Give(buffer);
    // An empty std::string may have a capacity above zero, so the comparison is with a new one.
    EXPECT_EQ(buffer.capacity(), std::string().capacity());  // the storage went
    std::string taken = Spares::Take();
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), 4096u);
    EXPECT_EQ(Spares::Take().capacity(), std::string().capacity());  // none left
  });
}

TEST(SpareBuffersTest, KeepsNeitherEmptyNorOversizedNorTooMany) {
  OnFreshThread([] {
    std::string none;
    Spares::Give(none);
    std::string huge;
    huge.reserve(Spares::kLargest + 1);
    Spares::Give(huge);
    EXPECT_EQ(Spares::Take().capacity(), std::string().capacity());

    // 69 buffers are offered and 64 must stay.
    for (std::size_t i = 0; i < Spares::kKept + 5; ++i) {
      std::string buffer;
      buffer.reserve(1024);
      Spares::Give(buffer);
    }
    std::size_t kept = 0;
    while (Spares::Take().capacity() >= 1024) ++kept;
    EXPECT_EQ(kept, Spares::kKept);
  });
}

TEST(SpareBuffersTest, ThreadsDoNotShare) {
  std::string buffer;
  buffer.reserve(2048);
  OnFreshThread([&buffer] { Spares::Give(buffer); });
  // The storage went to the other thread's list, so this thread must not receive it.
  EXPECT_LT(Spares::Take().capacity(), 2048u);
}

}  // namespace
}  // namespace svc::buffers
