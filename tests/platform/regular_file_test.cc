// Bounded reads of whole files: what a failed read leaves in the caller's
// string, and files that report no size but have text (as /proc files do).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/regular_file.h"

namespace kivo::platform {
namespace {

// Whether every byte of the string's buffer, past its text too, is zero.
bool BufferIsZero(const std::string& s) {
  const char* p = s.data();
  return std::all_of(p, p + s.capacity(), [](char c) { return c == 0; });
}

// Many separate mappings, so that /proc/self/maps is several reads long.
class ManyMappings {
 public:
  ManyMappings() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = mmap(nullptr, kPages * page_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) return;
    for (size_t i = 0; i < kPages; i += 2) mprotect(static_cast<char*>(base_) + i * page_, page_, PROT_NONE);
  }
  ~ManyMappings() {
    if (base_ != MAP_FAILED) munmap(base_, kPages * page_);
  }
  bool ok() const { return base_ != MAP_FAILED; }

 private:
  static constexpr size_t kPages = 512;
  size_t page_ = 0;
  void* base_ = MAP_FAILED;
};

TEST(RegularFile, FileWithoutSizeGrowsTheBufferAndFailedReadsLeaveNoText) {
  ManyMappings mappings;
  ASSERT_TRUE(mappings.ok());
  std::string text;
  ASSERT_EQ(ReadRegularFile("/proc/self/maps", 1 << 20, &text), FileReadStatus::kRead);
  ASSERT_GT(text.size(), 3 * 4096u);  // several reads and buffers
  EXPECT_EQ(text.back(), '\n');

  // A read that fails part way (past the limit, which a growing file also
  // reaches), or a file that is missing: neither the text read so far nor
  // what the string held before is left in its buffer.
  const struct {
    const char* path;
    size_t limit;
    FileReadStatus status;
  } cases[] = {
      {"/proc/self/maps", 3 * 4096, FileReadStatus::kUnreadable},
      {"/nonexistent/kivo-key.pem", 1 << 20, FileReadStatus::kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string held(5000, 'k');
    EXPECT_EQ(ReadRegularFile(c.path, c.limit, &held), c.status);
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(BufferIsZero(held));
  }
}

}  // namespace
}  // namespace kivo::platform
