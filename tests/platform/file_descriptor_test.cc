#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/file_descriptor.h"

namespace kivo::platform {
namespace {

bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Ownership passes with a move and ends in exactly one close: taking a new
// descriptor closes the old one, the moved-from owner closes nothing, and an
// explicit Close leaves nothing for the destructor.
TEST(FileDescriptor, EachDescriptorIsClosedOnceByItsLastOwner) {
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  ::close(first[1]);
  ::close(second[1]);
  {
    FileDescriptor a(first[0]);
    FileDescriptor b(std::move(a));
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(b.get(), first[0]);
    b = FileDescriptor(second[0]);
    EXPECT_FALSE(IsOpenDescriptor(first[0]));
    EXPECT_TRUE(IsOpenDescriptor(second[0]));
    EXPECT_TRUE(b.Close());
    EXPECT_FALSE(b.IsOpen());
    EXPECT_FALSE(IsOpenDescriptor(second[0]));
    EXPECT_TRUE(b.Close());  // nothing held: nothing to close
  }
  FileDescriptor none;
  EXPECT_FALSE(none.IsOpen());
}

}  // namespace
}  // namespace kivo::platform
