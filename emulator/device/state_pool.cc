// Connections to the device's state and the turns their transactions take.
#include "device/state_pool.h"

namespace kivo::device {

std::unique_ptr<StatePool> StatePool::Open(const std::string& path, std::string* error) {
  std::unique_ptr<StateStore> first = StateStore::Open(path, error);
  if (!first) return nullptr;
  return std::unique_ptr<StatePool>(new StatePool(std::move(first), path.empty()));
}

StatePool::StatePool(std::unique_ptr<StateStore> first, bool memory) : memory_(memory), first_(first.get()) {
  idle_.push_back(std::move(first));
}

void StatePool::Lock(bool readOnly) {
  if (!readOnly) {
    access_.lock();
  } else if (memory_) {
    access_.lock_shared();
  }
}

void StatePool::Unlock(bool readOnly) {
  if (!readOnly) {
    access_.unlock();
  } else if (memory_) {
    access_.unlock_shared();
  }
}

StatePool::Lease StatePool::Acquire(bool readOnly) {
  std::unique_ptr<StateStore> store;
  {
    std::unique_lock<std::mutex> lock(idleLock_);
    returned_.wait(lock, [this] { return !idle_.empty() || open_ < kMostConnections; });
    if (!idle_.empty()) {
      store = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // counted before it is opened, so that no other thread overshoots
    }
  }
  if (!store) {
    try {
      store = first_->Connect();
    } catch (...) {
      std::lock_guard<std::mutex> lock(idleLock_);
      --open_;
      returned_.notify_one();
      throw;  // StoreError
    }
  }
  Lock(readOnly);
  return Lease(this, std::move(store), readOnly);
}

void StatePool::GiveBack(std::unique_ptr<StateStore> store) {
  {
    std::lock_guard<std::mutex> lock(idleLock_);
    idle_.push_back(std::move(store));
  }
  returned_.notify_one();
}

StatePool::Lease::Lease(StatePool* pool, std::unique_ptr<StateStore> store, bool readOnly)
    : pool_(pool), store_(std::move(store)), readOnly_(readOnly) {}

StatePool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), store_(std::move(other.store_)), readOnly_(other.readOnly_) {
  other.pool_ = nullptr;
}

StatePool::Lease::~Lease() {
  if (pool_ == nullptr) return;
  pool_->Unlock(readOnly_);
  try {
    pool_->GiveBack(std::move(store_));
  } catch (...) {
    // No memory to keep it: the connection closes with store_, unless it is
    // the first, which must outlive the others.
    if (store_.get() == pool_->first_) {
      static_cast<void>(store_.release());
    } else {
      store_.reset();
      std::lock_guard<std::mutex> lock(pool_->idleLock_);
      --pool_->open_;
    }
    pool_->returned_.notify_one();
  }
}

}  // namespace kivo::device
