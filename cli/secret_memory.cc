// Locked, undumped, wiped pages for secrets.
#include "secret_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace kivo::cli {

SecretMemory::SecretMemory(size_t size) : size_(size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  mapped_ = (size + page - 1) / page * page;
  if (mapped_ == 0) mapped_ = page;
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A core dump must never carry the secret; without this the pages are not
  // used at all.
  if (madvise(p, mapped_, MADV_DONTDUMP) != 0) {
    munmap(p, mapped_);
    throw std::bad_alloc();
  }
  // Out of swap as far as RLIMIT_MEMLOCK allows; a few pages fit the usual
  // limit, and where they do not the secret is still never dumped.
  (void)mlock(p, mapped_);
  base_ = p;
}

SecretMemory::~SecretMemory() {
  Wipe(base_, mapped_);
  munlock(base_, mapped_);
  munmap(base_, mapped_);
}

void SecretText::Assign(const char* text, size_t size) {
  auto memory = std::make_unique<SecretMemory>(size + 1);
  if (size != 0) std::memcpy(memory->data(), text, size);
  static_cast<char*>(memory->data())[size] = '\0';
  memory_ = std::move(memory);
}

void Wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace kivo::cli
