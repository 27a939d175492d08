// The host identifier: 16 bytes in GUID memory layout that registration sends
// to the device and mixes into its keys.
//
// The machine's product UUID wins when it is neither nil nor all 0xFF;
// otherwise a random identifier is created once, stored machine-wide in the
// settings file (UUID=), and reused by every process. The first successful
// fetch is cached for the life of the process; failed fetches leave the cache
// pending so that a later call can succeed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace kivo::platform {

constexpr size_t kHostUuidSize = 16;

// The cached identifier, fetching it first while the cache is pending (one
// fetch at a time, under the cache's own lock). kSuccess with the 16 bytes copied,
// or the fetch's failure (kThreadNotInitialized on an unprepared thread, kGeneralFailure) with out
// untouched.
ResultCode GetHostUuid(uint8_t out[kHostUuidSize]);

// One fetch, uncached: product UUID, else the stored or a newly stored
// fallback. kSuccess, kThreadNotInitialized or kGeneralFailure; out is zeroed first.
ResultCode ObtainHostUuid(uint8_t out[kHostUuidSize]);

// Reads the product UUID text (upper-cased, surrounding white space removed)
// and parses it into out; false, with out untouched, when there is none.
bool QueryProductUuid(uint8_t out[kHostUuidSize]);

// Parses a 36-character UUID text: hex digits 0-9 and A-F are taken in order
// (at most 32), everything else, lower-case letters included, is skipped;
// then the first three groups are turned into little-endian order. Text of
// another length leaves out untouched.
void ParseUuidText(const char* text, size_t length, uint8_t out[kHostUuidSize]);

// Empties the cache (tests only: the process normally keeps it for life).
void ResetHostUuidCacheForTesting();

}  // namespace kivo::platform
