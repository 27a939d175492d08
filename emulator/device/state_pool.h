// The connections to the device's state, and which transactions may run at
// the same time. Every command borrows a connection for its transaction, so
// commands of different clients run in parallel:
//
// - With a state file (WAL mode), a command that only reads runs on a
//   snapshot beside everything else; commands that write take turns, since
//   SQLite admits one writer at a time, and queue here rather than in
//   SQLite's busy wait.
// - In memory (no WAL there), readers run together and a writer runs alone.
//
// A connection is opened when every open one is busy and kept for the next
// command, up to kMostConnections (each holds three descriptors of a state
// file, and a device may serve a thousand connections); beyond that a
// command waits for one to come back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "device/state_store.h"

namespace kivo::device {

class StatePool {
 public:
  static constexpr size_t kMostConnections = 32;

  // Opens the state as StateStore::Open does. Null with *error set on
  // failure.
  static std::unique_ptr<StatePool> Open(const std::string& path, std::string* error);

  // A borrowed connection with the right to run a transaction of its kind;
  // both are given back when it goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    StateStore& store() { return *store_; }

   private:
    friend class StatePool;
    Lease(StatePool* pool, std::unique_ptr<StateStore> store, bool readOnly);
    StatePool* pool_;
    std::unique_ptr<StateStore> store_;
    bool readOnly_;
  };

  // Waits for the right to run a transaction that only reads (readOnly) or
  // one that writes. Throws StoreError when no connection can be opened.
  Lease Acquire(bool readOnly);

 private:
  StatePool(std::unique_ptr<StateStore> first, bool memory);
  void Lock(bool readOnly);
  void Unlock(bool readOnly);
  void GiveBack(std::unique_ptr<StateStore> store);

  const bool memory_;
  std::shared_mutex access_;  // memory: shared by readers, exclusive to a writer; file: writers only

  // The first connection, which holds the state file's lock and, in
  // memory, keeps the database alive; lent out like the others, closed with
  // the pool. Connect() reads only what never changes, so it may be called
  // while another thread holds it.
  const StateStore* first_;

  std::mutex idleLock_;
  std::condition_variable returned_;               // a connection came back to idle_
  std::vector<std::unique_ptr<StateStore>> idle_;  // every connection not lent out; guarded by idleLock_
  size_t open_ = 1;                                // connections in all; guarded by idleLock_
};

}  // namespace kivo::device
