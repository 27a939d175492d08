// Holds on a session's lock while its identity's records come and go: a
// call that waited for the lock gets its record only if it is still live.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/session.h"
#include "protocol/session_list.h"

namespace kivo::protocol {
namespace {

// A record of the local device's identity with this fingerprint byte.
ApplicationSession* Insert(uint8_t fingerprint) {
  auto* s = static_cast<ApplicationSession*>(std::calloc(1, sizeof(ApplicationSession)));
  s->ApplicationFingerprint[0] = fingerprint;
  std::lock_guard<std::mutex> lock(SessionListLock());
  InsertSessionLocked(s);
  return s;
}

TEST(SessionHold, AWaiterGetsItsRecordOnlyIfItOutlivedTheWait) {
  enum class Removed { kNothing, kTheRecord, kASibling };
  const struct {
    Removed removed;
    bool waiterGetsRecord;
  } cases[] = {
      {Removed::kNothing, true},
      {Removed::kTheRecord, false},
      {Removed::kASibling, true},  // another record of the identity, same lock
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.removed));
    ApplicationSession* record = Insert(7);
    ApplicationSession* sibling = Insert(7);
    ApplicationSession* stranger = Insert(8);  // another identity: never waits
    std::optional<SessionHold> holder(std::in_place);
    ASSERT_EQ(holder->Acquire(ToHandle(record)), record);
    const size_t usersBefore = SessionLockUsersForTesting(record);

    ApplicationSession* got = reinterpret_cast<ApplicationSession*>(1);
    std::thread waiter([&] {
      SessionHold hold;
      got = hold.Acquire(ToHandle(record));
    });
    // The waiter counts as a user of the lock before it waits for it.
    while (SessionLockUsersForTesting(record) == usersBefore) std::this_thread::yield();
    {
      SessionHold other;
      EXPECT_EQ(other.Acquire(ToHandle(stranger)), stranger);
    }
    if (c.removed == Removed::kTheRecord) RemoveSession(record);
    if (c.removed == Removed::kASibling) RemoveSession(sibling);
    holder.reset();
    waiter.join();

    EXPECT_EQ(got, c.waiterGetsRecord ? record : nullptr);
    EXPECT_EQ(IsValidSession(record), c.removed != Removed::kTheRecord);
    EXPECT_EQ(IsValidSession(sibling), c.removed != Removed::kASibling);
    if (c.removed != Removed::kTheRecord) RemoveSession(record);
    if (c.removed != Removed::kASibling) RemoveSession(sibling);
    RemoveSession(stranger);
    EXPECT_FALSE(IsValidSession(stranger));
  }
}

}  // namespace
}  // namespace kivo::protocol
