// A road for ExecuteTransaction that answers from a fuzz input: the n-th
// transaction receives the n-th scripted response, and a transaction with
// no response left fails like an unreachable target (4103). Optional
// fix-ups make a response pass the checks the fuzzer would rarely guess, so
// that it reaches the code behind them: the length field, the response code
// of the request, and the echoed sequence number with the digest under the
// right key.
//
// The road also checks what the library sends: a request framed as the
// protocol says and, for an authenticated command, signed under the key the
// fuzz target gave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace kivo::fuzz {

namespace road {
constexpr uint8_t kFixDigest = 0x01;        // echo the sequence number, sign with the response key
constexpr uint8_t kFixCode = 0x02;          // the request's code with the response bit
constexpr uint8_t kFixLength = 0x04;        // BodyLength = size - 12
constexpr uint8_t kAlternateTarget = 0x08;  // the transaction "went through" the alternate target
constexpr uint8_t kFailLast = 0x10;         // the last response comes with a failure (4103)
}  // namespace road

struct RoadScript {
  std::vector<base::ByteView> responses;
  uint8_t flags = 0;
  // Keys of the hand-made session (its requests are checked with the first,
  // its responses signed with the second) and of registration (command 0).
  const uint8_t* requestKey = nullptr;
  const uint8_t* responseKey = nullptr;
  const uint8_t* registrationRequestKey = nullptr;
  const uint8_t* registrationResponseKey = nullptr;
  uint32_t applicationId = 0;
};

// Puts the road in place for script (which must outlive the use); null
// restores the real roads.
void InstallScriptedRoad(const RoadScript* script);

// Transactions the road carried since it was installed.
size_t ScriptedRoadCalls();

// Applies the fix-ups of flags to response, an answer to request.
void FixResponse(std::vector<uint8_t>& response, const uint8_t* request, size_t requestLength, uint8_t flags,
                 const uint8_t* responseKey);

}  // namespace kivo::fuzz
