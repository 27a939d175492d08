// Fuzz target: the emulator's device core as a parser of what clients send.
// A series of request messages goes to Device::Handle of an in-memory
// device (optionally after a registration the target makes the way the
// library makes it), and every response is checked:
//
//  - framed as the protocol says (header, body length, the request's
//    response code, the echoed sequence number);
//  - a registration accepted exactly when its digest, computed here from its
//    own bytes, is right;
//  - any other authenticated command refused unless the target signed it
//    with the keys of a live registration, and its answer then signed with
//    the matching response key;
//  - a request sent again after it was accepted refused as a replay.
//
// Fix-ups let the fuzzer's requests past the digest: the target can set the
// body length, the ApplicationId, a fresh sequence number and the digest.
//
// Input: u8 flags (below), then one record per request.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "platform/aes.h"
#include "base/bytes.h"
#include "protocol/command_table.h"
#include "protocol/digest.h"
#include "protocol/framing.h"
#include "protocol/message_buffer.h"
#include "protocol/session.h"
#include "protocol/wire_string.h"
#include "support/check.h"
#include "support/commands.h"
#include "support/fuzz_input.h"
#include "support/trace.h"

namespace {

using namespace kivo;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kRegisterFirst = 0x01;  // the target registers before the requests
constexpr uint8_t kFixLength = 0x02;      // BodyLength = size - 12
constexpr uint8_t kSign = 0x04;           // ApplicationId, next sequence number, digest
constexpr uint8_t kReplay = 0x08;         // every accepted request is sent once more
constexpr uint8_t kWrapKeys = 0x10;       // the device wraps the session keys

constexpr uint32_t kStatusMalformed = 2001;
constexpr uint32_t kStatusUnknownCommand = 2002;
constexpr uint32_t kStatusTooLarge = 2003;
constexpr uint32_t kStatusAuthentication = 2004;
constexpr uint32_t kStatusReplayed = 2006;

constexpr size_t kHostUuidOffset = 56;
constexpr size_t kFingerprintOffset = 36;

std::unique_ptr<device::Device>& TheDevice(bool wrapKeys) {
  static std::unique_ptr<device::Device> devices[2];
  std::unique_ptr<device::Device>& d = devices[wrapKeys ? 1 : 0];
  if (!d) {
    device::DeviceConfig config;  // state in memory
    config.wrapKeys = wrapKeys;
    std::string error;
    d = device::Device::Open(config, &error);
    FUZZ_CHECK(d != nullptr, "cannot open the device: %s", error.c_str());
  }
  return d;
}


// The registration the target holds: what the library would keep.
struct Client {
  bool registered = false;
  bool live = false;  // its registration has not been ended by a command
  uint32_t applicationId = 0;
  protocol::SessionKeys keys{};
  uint32_t sequence = 1;
};

// Whether a registration request's digest is right: the keys come from the
// request's own bytes (the HostUuid up to the digest).
bool RegistrationSigned(const Bytes& request, protocol::RegistrationKeys* keys) {
  if (request.size() < kHostUuidOffset + protocol::kMacSize) return false;
  const size_t signedSize = request.size() - protocol::kMacSize;
  protocol::Sha1(request.data() + kHostUuidOffset, signedSize - kHostUuidOffset, keys->RegistrationDigest);
  protocol::DeriveFromRegistrationDigest(keys);
  uint8_t mac[protocol::kMacSize];
  protocol::ComputeMac(keys->InitialKeys.RequestKey, request.data(), signedSize, mac);
  return protocol::MacEquals(mac, request.data() + signedSize);
}

// Signs a registration request the way a client does: fingerprint and
// digest from its own bytes.
void SignRegistration(Bytes& request, uint32_t sequence) {
  if (request.size() < 90) return;
  base::StoreU32(&request[16], sequence);
  protocol::RegistrationKeys keys{};
  const size_t signedSize = request.size() - protocol::kMacSize;
  protocol::Sha1(request.data() + kHostUuidOffset, signedSize - kHostUuidOffset, keys.RegistrationDigest);
  protocol::DeriveFromRegistrationDigest(&keys);
  std::memcpy(&request[kFingerprintOffset], keys.ApplicationFingerprint, protocol::kSha1Size);
  // The fingerprint is outside the derivation input, inside the digest.
  protocol::ComputeMac(keys.InitialKeys.RequestKey, request.data(), signedSize, &request[signedSize]);
}

// Takes the session keys of an accepted registration's response.
void Adopt(Client& client, const Bytes& request, const Bytes& response) {
  protocol::RegistrationKeys keys{};
  RegistrationSigned(request, &keys);
  FUZZ_CHECK(response.size() == 120, "accepted registration answered with %zu bytes", response.size());
  protocol::ApplicationSession tmpl = protocol::MakeTemplateSession();
  tmpl.Keys = keys.InitialKeys;
  tmpl.SequenceNumber = base::LoadU32(request.data() + 16) + 1;
  FUZZ_CHECK(protocol::CheckResponse(&tmpl, protocol::command::kRegisterApplication, 120, response.data(), 120) == 0,
             "the registration's answer does not pass the library's checks");
  uint8_t counter[platform::kAesBlockSize];
  uint8_t wire[2 * protocol::kKeySize];
  std::memcpy(counter, response.data() + 52, sizeof counter);
  std::memcpy(wire, response.data() + 68, sizeof wire);
  bool wrapped = false;
  for (uint8_t b : counter) wrapped = wrapped || b != 0;
  if (wrapped) platform::UnwrapSessionKeys(keys.KeyProtectionKey, counter, wire, sizeof wire);
  client.registered = true;
  client.live = true;
  client.applicationId = base::LoadU32(response.data() + 28);
  std::memcpy(client.keys.RequestKey, wire, protocol::kKeySize);
  std::memcpy(client.keys.ResponseKey, wire + protocol::kKeySize, protocol::kKeySize);
}

// A registration as the library builds it.
Bytes RegistrationRequest(uint32_t sequence) {
  static const char16_t kText[] = u"Fuzz device client";
  CountedString id{static_cast<uint16_t>(2 * (sizeof kText / 2 - 1)), 0, const_cast<char16_t*>(kText)};
  id.MaximumLength = id.Length;
  static const uint8_t kHost[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  protocol::RegistrationKeys keys{};
  FUZZ_CHECK(protocol::DeriveRegistrationKeys(kHost, &id, &id, &id, &keys) == kSuccess, "key derivation");
  protocol::ApplicationSession tmpl = protocol::MakeTemplateSession();
  tmpl.Keys = keys.InitialKeys;
  tmpl.SequenceNumber = sequence;
  tmpl.ProtocolMinor = 3;
  protocol::MessageBuffer buffer(protocol::kMaxMessageSize);
  buffer.AppendZeros(protocol::kRequestPrefixSize);
  for (int i = 0; i < 4; ++i) buffer.AppendU32(1);
  buffer.Append(keys.ApplicationFingerprint, sizeof keys.ApplicationFingerprint);
  buffer.Append(kHost, sizeof kHost);
  for (int i = 0; i < 3; ++i) protocol::WriteWireString(buffer, &id);
  FUZZ_CHECK(protocol::BuildRequest(&tmpl, protocol::command::kRegisterApplication, buffer) == 0,
             "cannot build the registration");
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// What every response must look like, whatever the request was. Returns the
// status it carries.
uint32_t CheckFrame(const Bytes& request, const Bytes& response) {
  base::ByteView in(request.data(), request.size());
  base::ByteView out(response.data(), response.size());
  uint32_t code = 0;
  in.U32At(4, &code);
  const bool deviceInfo = (code & 0xFF000000u) == 0x04000000u;
  const size_t minimum = deviceInfo ? 16 : protocol::kMinResponseSize;
  FUZZ_CHECK(response.size() >= minimum, "response of %zu bytes", response.size());
  uint16_t reserved = 1;
  uint32_t bodyLength = 0;
  uint32_t responseCode = 0;
  out.U16At(2, &reserved);
  out.U32At(4, &responseCode);
  out.U32At(8, &bodyLength);
  FUZZ_CHECK(response[0] == 1 && response[1] == 0 && reserved == 0 && bodyLength + 12u == response.size(),
             "response header %02x %02x %04x, body length %u of %zu bytes", response[0], response[1], reserved,
             bodyLength, response.size());
  FUZZ_CHECK(responseCode == (code | protocol::kResponseBit), "response code 0x%08x to request code 0x%08x",
             responseCode, code);
  uint32_t status = 0;
  out.U32At(deviceInfo ? 12 : 20, &status);
  if (!deviceInfo) {
    uint32_t sequence = 0;
    uint32_t echoed = 1;
    in.U32At(16, &sequence);
    out.U32At(16, &echoed);
    FUZZ_CHECK(echoed == sequence, "sequence %u echoed as %u", sequence, echoed);
  }
  return status;
}

void CheckSignedBy(const Bytes& response, const uint8_t* responseKey, const char* what) {
  FUZZ_CHECK(response.size() >= protocol::kMinAuthenticatedResponseSize, "%s: answer of %zu bytes", what,
             response.size());
  uint8_t mac[protocol::kMacSize];
  protocol::ComputeMac(responseKey, response.data(), response.size() - protocol::kMacSize, mac);
  FUZZ_CHECK(protocol::MacEquals(mac, response.data() + response.size() - protocol::kMacSize),
             "%s: answer not signed with the registration's response key", what);
}

struct Sent {
  Bytes response;
  uint32_t status = 0;
};

// Sends one request and checks its answer against what the client knows.
Sent Exchange(device::Device& d, Client& client, const Bytes& request, bool signedByClient) {
  device::RoadInfo road;
  road.road = device::Road::kLocalPrimary;
  Sent sent;
  sent.response = d.Handle(request.data(), request.size(), road);
  sent.status = CheckFrame(request, sent.response);
  FUZZ_TRACE("request of %zu bytes%s: status %u, %zu bytes", request.size(), signedByClient ? " (signed)" : "",
             sent.status, sent.response.size());

  uint32_t code = 0;
  base::ByteView(request.data(), request.size()).U32At(4, &code);
  const uint32_t index = fuzz::CommandIndexOf(code);
  if (!fuzz::IsAuthenticatedCommand(index)) return sent;
  const bool framingRefusal =
      sent.status == kStatusMalformed || sent.status == kStatusUnknownCommand || sent.status == kStatusTooLarge;

  if (index == protocol::command::kRegisterApplication) {
    protocol::RegistrationKeys keys{};
    const bool valid = RegistrationSigned(request, &keys);
    if (!framingRefusal) {
      FUZZ_CHECK((sent.status == kStatusAuthentication) == !valid, "registration with %s digest got status %u",
                 valid ? "a right" : "a wrong", sent.status);
    }
    if (sent.status == 0) Adopt(client, request, sent.response);
    return sent;
  }

  if (!signedByClient) {
    // Nobody but the target holds a session key: an unsigned request can
    // only be refused.
    FUZZ_CHECK(sent.status != 0, "command %u accepted without a valid digest", index);
    return sent;
  }
  if (framingRefusal) return sent;
  if (!client.live) {
    FUZZ_CHECK(sent.status == kStatusAuthentication, "command %u accepted after its registration ended (status %u)",
               index, sent.status);
    return sent;
  }
  FUZZ_CHECK(sent.status != kStatusAuthentication, "command %u of a live registration refused as unauthenticated",
             index);
  CheckSignedBy(sent.response, client.keys.ResponseKey, "signed request");
  if (sent.status == 0 &&
      (index == protocol::command::kUnregisterApplication || index == protocol::command::kRemoveApplication)) {
    client.live = false;
  }
  return sent;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheDevice(false);
  TheDevice(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.U8();
  device::Device& d = *TheDevice((flags & kWrapKeys) != 0);
  d.Reset();
  d.Log().Clear();

  Client client;
  if ((flags & kRegisterFirst) != 0) {
    const Bytes registration = RegistrationRequest(client.sequence);
    const Sent sent = Exchange(d, client, registration, true);
    FUZZ_CHECK(sent.status == 0 && client.registered, "the target's own registration failed with %u", sent.status);
  }

  base::ByteView record;
  while (in.Record(&record)) {
    Bytes request(record.data(), record.data() + record.size());
    if ((flags & kFixLength) != 0 && request.size() >= protocol::kHeaderSize) {
      base::StoreU32(&request[8], static_cast<uint32_t>(request.size() - protocol::kHeaderSize));
    }
    uint32_t code = 0;
    base::ByteView(request.data(), request.size()).U32At(4, &code);
    const uint32_t index = fuzz::CommandIndexOf(code);
    bool signedByClient = false;
    if ((flags & kSign) != 0 && fuzz::IsAuthenticatedCommand(index)) {
      client.sequence += 1;
      if (index == protocol::command::kRegisterApplication) {
        SignRegistration(request, client.sequence);
      } else if (client.registered && request.size() >= protocol::kRequestPrefixSize + 4 + protocol::kMacSize) {
        base::StoreU32(&request[16], client.sequence);
        base::StoreU32(&request[20], client.applicationId);
        const size_t signedSize = request.size() - protocol::kMacSize;
        protocol::ComputeMac(client.keys.RequestKey, request.data(), signedSize, &request[signedSize]);
        signedByClient = true;
      }
    }
    const Sent sent = Exchange(d, client, request, signedByClient);
    if ((flags & kReplay) != 0 && sent.status == 0 && fuzz::IsAuthenticatedCommand(index) &&
        index != protocol::command::kRegisterApplication && client.live) {
      const Sent again = Exchange(d, client, request, signedByClient);
      FUZZ_CHECK(again.status == kStatusReplayed, "command %u sent again got status %u", index, again.status);
    }
  }
  return 0;
}
