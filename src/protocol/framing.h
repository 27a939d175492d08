// The message frame shared by every request and response, and the two steps
// every exchange passes: BuildRequest completes an assembled request,
// CheckResponse accepts or refuses what came back.
//
// Request:  header(12) ProtocolVersion(4) sequence(4) parameters... [digest(12)]
// Response: header(12) ProtocolVersion(4) sequence(4) status(4) results... [digest(12)]
// Header:   HeaderMajor(1)=1 HeaderMinor(1)=0 Reserved(2)=0 CommandCode(4) BodyLength(4)
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "protocol/command_table.h"
#include "protocol/message_buffer.h"
#include "protocol/session.h"

namespace kivo::protocol {

constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kRequestPrefixSize = 20;  // header, ProtocolVersion, sequence number
constexpr uint32_t kMinResponseSize = 24;
constexpr uint32_t kMinAuthenticatedResponseSize = 36;
constexpr uint8_t kProtocolMajor = 1;
constexpr uint8_t kDefaultProtocolMinor = 3;

// Completes the request in buffer, into which the caller wrote 20 placeholder
// bytes and then the command's parameters; its size is what was written (the
// digest included), so no caller states it. session may be null only for
// unauthenticated commands. In order: writes header and ProtocolVersion;
// with a session uses its MaxMessageSize as the limit and its ProtocolMinor,
// clears its LastNetworkError and, except for registration, refuses an idle
// session (kSessionTimedOut); for authenticated commands takes the session's sequence
// number (consumed even if the request is then refused) and appends the
// digest; kInternalError when a builder marked the buffer failed (wins over) kInvalidParameter when
// the request is above the limit; on success records LastRequestTime.
ResultCode BuildRequest(ApplicationSession* session, CommandIndex index, MessageBuffer& buffer);

// The same for a caller that assembles a request outside the common exchange
// and states the size it meant (registration today; test clients that build
// requests by hand): also kInternalError, winning over kInvalidParameter, when the finished request
// is not expectedSize bytes.
ResultCode BuildRequest(ApplicationSession* session, CommandIndex index, uint32_t expectedSize, MessageBuffer& buffer);

// Checks a response: present and at least 24 bytes, consistent with its
// BodyLength, Reserved 0, the command's response code (kGeneralFailure otherwise); for
// authenticated commands at least 36 bytes (kGeneralFailure), the echoed sequence number
// and the digest under the session's ResponseKey (6). Then a non-zero device
// status is returned as it stands; a successful response of another size than
// expectedSize gives kGeneralFailure.
ResultCode CheckResponse(const ApplicationSession* session, CommandIndex index, uint32_t expectedSize,
                         const uint8_t* response, uint32_t responseSize);

// Writes the 12-byte header alone of a device-information request (code
// versions, maximum message size) into an empty buffer.
void BuildDeviceInfoRequest(uint32_t requestCode, MessageBuffer& buffer);

// Checks a device-information reply: non-zero status at 12 returned as is;
// then the header must carry responseCode, Reserved 0, HeaderMajor 1 and
// HeaderMinor 0, else kGeneralFailure. A reply too short to hold header and status is
// kGeneralFailure.
ResultCode CheckDeviceInfoReply(uint32_t responseCode, const uint8_t* reply, uint32_t replySize);

}  // namespace kivo::protocol
