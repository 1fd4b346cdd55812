/*
 * Plays several holders against one lease named "refresh" in a live database: in turn, at the same
 * moment from six threads, and after the client was disconnected. Holders are only names, so one
 * test can speak for all of them. The steps of the first test build on each other and on real
 * waiting times.
 */
#include "service/store/lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/store/collection_fixture.h"

namespace svc::store {
namespace {

using namespace std::chrono_literals;
using testing::CollectionTest;

class LeaseTest : public CollectionTest {
 protected:
  LeaseGrant Take(const char* holder, std::chrono::milliseconds length = 10s) {
    errors::Result<LeaseGrant> grant = TakeLease(collection(), "refresh", holder, length);
    // EXPECT rather than ASSERT, because the function returns a value; after an error the caller
    // gets an empty grant, which is not held.
    EXPECT_TRUE(grant.ok()) << grant.error()->Error();
    return grant.ok() ? *grant : LeaseGrant{};
  }
};

TEST_F(LeaseTest, OneHolderAtATimeUntilItsTimeRunsOutOrItGivesUp) {
  const LeaseGrant first = Take("a");
  EXPECT_TRUE(first.held);
  EXPECT_EQ(first.holder, "a");
  EXPECT_TRUE(first.server_clock);  // both MongoDB and FerretDB report their time

  const LeaseGrant refused = Take("b");
  EXPECT_FALSE(refused.held);
  EXPECT_EQ(refused.holder, "a");
  EXPECT_EQ(refused.expires, first.expires);

  const LeaseGrant renewed = Take("a");
  EXPECT_TRUE(renewed.held);
  // Not strictly greater: both calls can fall within the same millisecond.
  EXPECT_GE(renewed.expires, first.expires);
  EXPECT_EQ(renewed.term, first.term);

  // Giving up someone else's lease does nothing; giving up one's own frees it at once.
  EXPECT_EQ(GiveUpLease(collection(), "refresh", "b"), nullptr);
  EXPECT_FALSE(Take("b").held);
  EXPECT_EQ(GiveUpLease(collection(), "refresh", "a"), nullptr);
  EXPECT_TRUE(Take("b", 300ms).held);

  // Not renewed in time: another takes it, and the old holder is refused.
  EXPECT_FALSE(Take("a").held);
  // Longer than the 300 ms given to "b", so its term has run out and "a" starts a new one.
  std::this_thread::sleep_for(400ms);
  const LeaseGrant again = Take("a");
  EXPECT_TRUE(again.held);
  EXPECT_GT(again.term, first.term);
  const LeaseGrant late = Take("b");
  EXPECT_FALSE(late.held);
  EXPECT_EQ(late.holder, "a");
  // Ended terms are removed when a new one starts.
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(LeaseTest, HoldersRacingForAFreeOrExpiredLeaseGetItOnce) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    RemoveAll();
    // Even rounds race to insert term 1 into an empty collection, odd ones to follow the expired
    // term 1 with term 2.
    if (round % 2 == 1) {  // a lease whose holder is gone
      ASSERT_TRUE(Take("gone", 1ms).held);
      std::this_thread::sleep_for(20ms);
    }
    std::atomic<int> granted = 0;
    std::atomic<int> errors = 0;
    std::vector<std::thread> racers;
    for (int i = 0; i < 6; ++i) {
      racers.emplace_back([&, i] {
        const std::string holder = "racer-" + std::to_string(i);
        errors::Result<LeaseGrant> grant = TakeLease(collection(), "refresh", holder, 10s);
        if (!grant.ok()) {
          ++errors;
        } else if (grant->held) {
          ++granted;
        }
      });
    }
    for (std::thread& racer : racers) racer.join();
    // Losing the race must come back as a grant not held, never as an error.
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(granted.load(), 1);
  }
}

TEST_F(LeaseTest, TheDriversErrorWhenTheDatabaseIsGone) {
  client_->Disconnect();
  errors::Result<LeaseGrant> grant = TakeLease(collection(), "refresh", "a", 1s);
  ASSERT_FALSE(grant.ok());
  EXPECT_EQ(grant.error()->Error(), "client is disconnected");
  EXPECT_NE(GiveUpLease(collection(), "refresh", "a"), nullptr);
}

}  // namespace
}  // namespace svc::store
