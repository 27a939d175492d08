// StandardExchange: the one sequence every session operation runs.
//
//   library started (kNotInitialized) -> handle is a live session (kInvalidParameter), its lock
//   taken -> operation's argument checks (kInvalidParameter) -> assemble request ->
//   BuildRequest -> open the protected password -> ExecuteTransaction ->
//   release the clear password -> CheckResponse -> copy results -> release
//   buffers -> release the session's lock
//
// Operations describe only what differs: command, parameters, sizes, checks
// and how results reach the caller. Outputs are written only after
// CheckResponse accepted the response.
#pragma once

#include <cstdint>
#include <functional>

#include "kivolib.h"
#include "platform/result.h"
#include "base/bytes.h"
#include "protocol/command_table.h"
#include "protocol/message_buffer.h"
#include "protocol/session.h"

namespace kivo::protocol {

// Where a registration sends its request and with which clear credentials:
// it has no record yet whose target and protected password could say.
struct ClearCredentials {
  const char* url = nullptr;  // null: the local device
  const char16_t* userName = nullptr;
  const char16_t* password = nullptr;
  const TransportOptions* options = nullptr;
};

struct ExchangeSpec {
  CommandIndex index = 0;
  // Appends the operation's parameters after the ApplicationId (or, for an
  // unauthenticated command, after the 20-byte prefix). May be empty. The
  // request's size is what it wrote; a part it cannot write marks the
  // buffer failed (kInternalError).
  std::function<void(MessageBuffer&)> appendParameters;
  // Size a successful response must have, given the received response (which
  // may be shorter than any field the rule reads: use ByteView accessors).
  std::function<uint32_t(base::ByteView response)> expectedResponseSize;
  // Copies results to the caller once CheckResponse answered kSuccess; its result is
  // the operation's.
  std::function<ResultCode(base::ByteView response)> copyResults;

  // The rest serves registration alone. Without an ApplicationId the
  // parameters follow the 20-byte prefix directly, as for an
  // unauthenticated command.
  bool withApplicationId = true;
  // Given: the transaction goes there with these credentials instead of the
  // session's target and protected password.
  const ClearCredentials* credentials = nullptr;
  // Given: set to whether the transaction reached the alternate target (an
  // endpoint ending in ".asmx" or the fallback socket), once it answered.
  bool* alternateTarget = nullptr;
  // The response carries key material: overwritten before it is released.
  bool wipeResponse = false;
};

// Runs the exchange for a live session whose lock the caller holds (a
// SessionHold, taken by WithSession in api/session_access.h, after
// which the argument checks passed). Returns the first failure or the result of
// copyResults.
ResultCode RunExchange(ApplicationSession* session, const ExchangeSpec& exchange);

// Expected size of a list response: 48 + 4N with N at offset 32, computed
// without overflow (a response too short to hold N gives 0, which CheckResponse
// refuses by size or never reaches).
uint32_t ListResponseSize(base::ByteView response);

// Copies a list response's results (ListValue at 28, count N at 32, N u32
// entries from 36) to the caller: at most *count entries (the caller's
// capacity), then *listValue, then *count = the number written. A list cut
// to the caller's capacity is not an error. Call only on an accepted
// response (its size is 48 + 4N).
ResultCode CopyListResults(base::ByteView response, uint32_t* listValue, uint32_t* count, uint32_t* entries);

// Expected size of a response carrying N data bytes announced at offset 28,
// 44 + N (block reads), without overflow.
uint32_t DataResponseSize(base::ByteView response);

}  // namespace kivo::protocol
