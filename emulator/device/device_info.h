// The device's answers that need no session: the two timeout values
// (command 27), the API version (28), the largest message the local device
// takes (30) and the code versions. Their values come from DeviceConfig.
#pragma once

#include <string>

#include "device/device.h"
#include "device/message_writer.h"

namespace kivo::device {

// Results of command 27 from offset 24: the two timeout values.
ResponseBody TimeoutValuesBody(const DeviceConfig& config);

// Results of the maximum-size reply from offset 16.
ResponseBody MaxMessageSizeBody(const DeviceConfig& config);

// Results of the code-versions reply from offset 16: 65 bytes the client
// does not read, the entry count (at reply offset 81, unaligned), then one
// 44-byte entry per configured (Description, Version) pair.
ResponseBody CodeVersionsBody(const DeviceConfig& config);

// Empty when the configured code versions fit the reply's layout (at most 50
// entries, a Description of at most 20 characters, a Version of at most 19
// so that a NUL follows it, neither holding a NUL); else what is wrong.
std::string CheckCodeVersions(const DeviceConfig& config);

}  // namespace kivo::device
