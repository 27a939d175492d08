// The machine-wide settings file (KIVOLIB_SETTINGS_FILE, else
// /etc/kivolib/settings): NAME=VALUE lines, blank lines and '#' comments kept
// when the file is rewritten.
//
// The library writes the file only to add UUID=, atomically (temporary file
// in the same directory, then rename) under an exclusive flock on
// settings.lock beside it, so that processes racing on a fresh machine end
// with one identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace kivo::platform {

// Path of the settings file.
std::string SettingsFilePath();

// Reads CRYPTO (decimal or 0x hexadecimal, at most 32 bits) into *value. kSuccess
// when read; kGeneralFailure when absent or unreadable (*value untouched).
ResultCode ReadCryptoSetting(uint32_t* value);

// Reads UUID into out: up to 16 bytes (fewer bytes read as that many, the
// rest of out untouched). False when absent or unreadable (empty, more than
// 16 bytes, an odd number of digits or a non-hex character). When the name
// appears on several lines, the last one counts.
bool ReadStoredUuid(uint8_t out[16], size_t* bytesRead);

// Under the settings lock: if a readable UUID is stored by now, reads it into
// out; otherwise stores out's 16 bytes. kSuccess, or kGeneralFailure when the file cannot be
// created, locked or written (for instance by a user who is not root), or
// when the existing file could not be read whole (it is never overwritten
// then). A stored value is written as 32 upper-case hex digits, in place of
// any unreadable UUID line; every other line is kept byte for byte.
ResultCode StoreUuidOnce(uint8_t out[16]);

}  // namespace kivo::platform
