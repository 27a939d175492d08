// Writes the seed corpora of the fuzz targets from what the emulator really
// answers:
//
//   kivo_make_seeds DIRECTORY     (normally fuzz/corpus)
//
// It runs the device core behind the library's road seam and performs every
// operation through the exported functions (operations: the responses of
// each call; device_request: the requests the library sent), asks the core
// for its code-versions reply under several configurations (code_versions),
// takes the names out of attribute responses (wire_string), talks to the
// emulator's local-channel provider over its Unix socket (local_channel:
// the reply frames) and posts the library's own SOAP envelope to the
// emulator's HTTP road (soap_response: bodies and whole responses, a Digest
// challenge and the faults included). Each seed is written in its target's
// input layout as DIRECTORY/<target>/seed-<name>; files of other names (the
// reproducers of faults found) are left alone.
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "emulator.h"
#include "kivolib.h"
#include "operations_input.h"
#include "platform/buffer.h"
#include "transport/local_frame.h"
#include "base/bytes.h"
#include "protocol/command_table.h"
#include "protocol/framing.h"
#include "support/check.h"
#include "support/fuzz_input.h"
#include "support/library_env.h"
#include "support/loopback_connect.h"
#include "support/loopback_http.h"
#include "support/scripted_road.h"
#include "transport/dispatcher.h"

namespace {

using namespace kivo;
using Bytes = std::vector<uint8_t>;
using fuzz::InputWriter;
namespace ops = fuzz::ops;

std::string gOut;
size_t gWritten = 0;

void WriteSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string dir = gOut + "/" + target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/seed-" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ++gWritten;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- The device core behind the road seam, every exchange recorded --------------

struct Exchange {
  Bytes request;
  Bytes response;
};

device::Device* gDevice = nullptr;
std::vector<Exchange> gExchanges;

ResultCode DeviceRoad(const transport::TransactionRequest& request, transport::TransactionOutcome* outcome,
                      uint32_t*) {
  device::RoadInfo road;
  road.road = device::Road::kHttp;
  Exchange e;
  e.request.assign(request.request, request.request + request.requestLength);
  e.response = gDevice->Handle(request.request, request.requestLength, road);
  outcome->response = platform::AllocateBuffer(e.response.size());
  std::memcpy(outcome->response.get(), e.response.data(), e.response.size());
  outcome->responseLength = static_cast<uint32_t>(e.response.size());
  gExchanges.push_back(std::move(e));
  return kSuccess;
}

// ---- operations and device_request ------------------------------------------------

struct Text {
  std::u16string text;
  CountedString s;
  explicit Text(const std::u16string& t) : text(t) {
    s.Length = s.MaximumLength = static_cast<uint16_t>(2 * text.size());
    s.Buffer = text.empty() ? nullptr : &text[0];
  }
};

class OperationSeeds {
 public:
  explicit OperationSeeds(ApplicationHandle handle) : handle_(handle) {}

  // Runs call with recording on and writes the seeds of both targets.
  template <typename Call>
  void Seed(const std::string& name, ops::Op op, ops::Shape shape, uint8_t flags, Call call) {
    gExchanges.clear();
    const uint32_t result = call(handle_);
    std::printf("  %-34s result %u, %zu exchanges\n", name.c_str(), result, gExchanges.size());
    InputWriter in;
    in.U8(flags).U8(op).U16(shape.a).U16(shape.b).U16(shape.c).U16(shape.maxMessageSize);
    for (const Exchange& e : gExchanges) in.Record(e.response);
    WriteSeed("operations", name, in.bytes());

    // The same requests for the device, signed anew by its target.
    InputWriter requests;
    requests.U8(0x01 | 0x02 | 0x04);  // register first, fix the length, sign
    for (const Exchange& e : gExchanges) requests.Record(e.request);
    WriteSeed("device_request", name, requests.bytes());
    for (const Exchange& e : gExchanges) all_.push_back(e.request);
  }

  // Every request of the run in one seed, replays checked.
  void SeedAll() {
    InputWriter requests;
    requests.U8(0x01 | 0x02 | 0x04 | 0x08);
    for (const Bytes& r : all_) requests.Record(r);
    WriteSeed("device_request", "all-operations", requests.bytes());
  }

 private:
  ApplicationHandle handle_;
  std::vector<Bytes> all_;
};

ops::Shape MakeShape(uint16_t a, uint16_t b = 0, uint16_t c = 0, uint16_t maxMessageSize = 0) {
  ops::Shape s;
  s.a = a;
  s.b = b;
  s.c = c;
  s.maxMessageSize = maxMessageSize;
  return s;
}

void SeedOperations() {
  std::printf("operations, device_request, wire_string:\n");
  device::DeviceConfig config;
  std::string error;
  std::unique_ptr<device::Device> d = device::Device::Open(config, &error);
  FUZZ_CHECK(d != nullptr, "device: %s", error.c_str());
  gDevice = d.get();
  transport::SetRoadForTesting(&DeviceRoad);

  static const TransportOptions kerberos = {nullptr, nullptr, 1};
  const uint8_t host[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  Text id1(u"Seed application"), id2(u"Seed vendor"), id3(u"2.0");
  ApplicationHandle handle = nullptr;

  // Registration first: it is an operation of its own.
  gExchanges.clear();
  uint32_t r = KIVOLIB_RegisterApplicationEx(&handle, nullptr, nullptr, ops::kAsmxServiceUrl, host, &id1.s, &id2.s,
                                             &id3.s, &kerberos);
  FUZZ_CHECK(r == 0, "registration: %u", r);
  {
    InputWriter in;
    in.U8(fuzz::road::kFixDigest).U8(ops::kRegisterApplication).U16(0).U16(0).U16(0).U16(0);
    for (const Exchange& e : gExchanges) in.Record(e.response);
    WriteSeed("operations", "register", in.bytes());
    InputWriter raw;  // the library's registration, signed by itself
    raw.U8(0x02);
    for (const Exchange& e : gExchanges) raw.Record(e.request);
    WriteSeed("device_request", "register-unsigned", raw.bytes());
  }

  OperationSeeds seeds(handle);
  const uint8_t sign = fuzz::road::kFixDigest;
  Text blockName(u"seed block \u00e9\u4e2d");
  Text groupName(u"seed group");
  uint32_t blocks[3] = {};
  for (uint32_t& b : blocks) {
    seeds.Seed("allocate", ops::kAllocateBlock, MakeShape(8192, 0, 3), sign, [&](ApplicationHandle h) {
      return KIVOLIB_AllocateBlock(h, 8192, 0, &blockName.s, &b);
    });
  }
  std::vector<uint8_t> data(6000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  uint32_t count = 0;
  seeds.Seed("write-two-chunks", ops::kWriteBlock, MakeShape(6000), sign, [&](ApplicationHandle h) {
    return KIVOLIB_WriteBlock(h, blocks[0], 0, 6000, &count, data.data());
  });
  seeds.Seed("write-small", ops::kWriteBlock, MakeShape(100, 4000), sign, [&](ApplicationHandle h) {
    return KIVOLIB_WriteBlock(h, blocks[1], 4000, 100, &count, data.data());
  });
  std::vector<uint8_t> back(8192);
  seeds.Seed("read-two-chunks", ops::kReadBlock, MakeShape(6000), sign, [&](ApplicationHandle h) {
    return KIVOLIB_ReadBlock(h, blocks[0], 0, 6000, &count, back.data());
  });
  seeds.Seed("read-past-end", ops::kReadBlock, MakeShape(1000, 8000), sign, [&](ApplicationHandle h) {
    return KIVOLIB_ReadBlock(h, blocks[0], 8000, 1000, &count, back.data());
  });
  seeds.Seed("read-small-limit", ops::kReadBlock, MakeShape(600, 0, 0, 300), sign, [&](ApplicationHandle h) {
    protocol::FromHandle(h)->MaxMessageSize = 300;
    const uint32_t result = KIVOLIB_ReadBlock(h, blocks[0], 0, 600, &count, back.data());
    protocol::FromHandle(h)->MaxMessageSize = protocol::kMaxMessageSize;
    return result;
  });

  uint32_t listValue = 0;
  uint32_t entries[64] = {};
  for (uint16_t capacity : {64, 2, 0}) {
    const std::string suffix = std::to_string(capacity);
    seeds.Seed("blocks-" + suffix, ops::kGetAllocatedBlocks, MakeShape(capacity), sign, [&](ApplicationHandle h) {
      uint32_t n = capacity;
      return KIVOLIB_GetAllocatedBlocks(h, 0, 0, &listValue, &n, entries);
    });
    seeds.Seed("applications-" + suffix, ops::kGetRegisteredApplications, MakeShape(capacity), sign,
               [&](ApplicationHandle h) {
                 uint32_t n = capacity;
                 return KIVOLIB_GetRegisteredApplications(h, 0, &listValue, &n, entries);
               });
  }

  char16_t nameBuffer[64];
  for (uint16_t capacity : {128, 8}) {
    const std::string suffix = std::to_string(capacity);
    seeds.Seed("block-attributes-" + suffix, ops::kGetBlockAttributes, MakeShape(capacity), sign,
               [&](ApplicationHandle h) {
                 BlockAttributes record{0, 0, {0, capacity, nameBuffer}};
                 BlockAttributes* p = &record;
                 return KIVOLIB_GetBlockAttributes(h, blocks[0], &p);
               });
  }
  seeds.Seed("block-attributes-unknown", ops::kGetBlockAttributes, MakeShape(128), sign, [&](ApplicationHandle h) {
    BlockAttributes record{0, 0, {0, 128, nameBuffer}};
    BlockAttributes* p = &record;
    return KIVOLIB_GetBlockAttributes(h, 0xDEAD, &p);
  });
  {
    // The name WireString of the last good attribute response, for the
    // wire_string target.
    gExchanges.clear();
    BlockAttributes record{0, 0, {0, 128, nameBuffer}};
    BlockAttributes* p = &record;
    KIVOLIB_GetBlockAttributes(handle, blocks[0], &p);
    const Bytes& response = gExchanges.at(0).response;
    InputWriter in;
    in.U8(0).U16(128).U16(8).Raw(Bytes(response.begin() + 28, response.end() - protocol::kMacSize));
    WriteSeed("wire_string", "block-attributes", in.bytes());
  }

  char16_t attribute1[80], attribute2[80];
  for (uint16_t capacity : {160, 10}) {
    seeds.Seed("application-attributes-" + std::to_string(capacity), ops::kGetApplicationAttributes,
               MakeShape(capacity, 160), sign, [&](ApplicationHandle h) {
                 uint32_t id = 0;
                 KIVOLIB_GetCurrentApplicationHandle(h, &id);
                 ApplicationAttributes a{{0, capacity, attribute1}, {0, 160, attribute2}};
                 return KIVOLIB_GetApplicationAttributes(h, id, &a);
               });
  }
  seeds.Seed("bytes-available", ops::kGetBytesAvailable, MakeShape(0), sign, [&](ApplicationHandle h) {
    uint32_t n = 0;
    return KIVOLIB_GetBytesAvailable(h, &n);
  });
  seeds.Seed("timeouts", ops::kGetTimeoutValues, MakeShape(0), sign, [&](ApplicationHandle h) {
    uint32_t a = 0, b = 0;
    return KIVOLIB_GetTimeoutValues(h, &a, &b);
  });
  seeds.Seed("rename-block", ops::kSetBlockName, MakeShape(5, blocks[1]), sign,
             [&](ApplicationHandle h) { return KIVOLIB_SetBlockName(h, blocks[1], &groupName.s); });
  seeds.Seed("visibility", ops::kSetBlockVisibility, MakeShape(blocks[1], 1), sign,
             [&](ApplicationHandle h) { return KIVOLIB_SetBlockVisibility(h, blocks[1], 1); });
  seeds.Seed("visibility-refused", ops::kSetBlockVisibility, MakeShape(blocks[1], 9), sign,
             [&](ApplicationHandle h) { return KIVOLIB_SetBlockVisibility(h, blocks[1], 9); });
  seeds.Seed("write-erase-limit", ops::kGetBlockWriteEraseLimit, MakeShape(blocks[1]), sign, [&](ApplicationHandle h) {
    uint32_t n = 0;
    return KIVOLIB_GetBlockWriteEraseLimit(h, blocks[1], &n);
  });
  seeds.Seed("lock", ops::kLockBlock, MakeShape(blocks[1]), sign,
             [&](ApplicationHandle h) { return KIVOLIB_LockBlock(h, blocks[1]); });
  seeds.Seed("unlock", ops::kUnlockBlock, MakeShape(blocks[1]), sign,
             [&](ApplicationHandle h) { return KIVOLIB_UnlockBlock(h, blocks[1]); });
  seeds.Seed("unlock-not-locked", ops::kUnlockBlock, MakeShape(blocks[1]), sign,
             [&](ApplicationHandle h) { return KIVOLIB_UnlockBlock(h, blocks[1]); });
  seeds.Seed("deallocate", ops::kDeallocateBlock, MakeShape(blocks[2]), sign,
             [&](ApplicationHandle h) { return KIVOLIB_DeallocateBlock(h, blocks[2]); });

  uint32_t group = 0;
  seeds.Seed("add-group", ops::kAddPermissionsGroup, MakeShape(0, 3, 10), sign, [&](ApplicationHandle h) {
    return KIVOLIB_AddPermissionsGroup(h, 0, 3, &groupName.s, &group);
  });
  uint32_t members[3] = {1, 2, 0x10000};
  seeds.Seed("add-members", ops::kAddPermissionsGroupMembers, MakeShape(3, 0, static_cast<uint16_t>(group)), sign,
             [&](ApplicationHandle h) { return KIVOLIB_AddPermissionsGroupMembers(h, 0, group, 3, members); });
  for (uint16_t capacity : {16, 1}) {
    const std::string suffix = std::to_string(capacity);
    seeds.Seed("groups-" + suffix, ops::kGetPermissionsGroups, MakeShape(capacity), sign, [&](ApplicationHandle h) {
      uint32_t n = capacity;
      uint32_t* p = entries;
      return KIVOLIB_GetPermissionsGroups(h, 0, 0, &listValue, &n, &p);
    });
    seeds.Seed("members-" + suffix, ops::kGetPermissionsGroupMembers, MakeShape(capacity), sign,
               [&](ApplicationHandle h) {
                 uint32_t n = capacity;
                 return KIVOLIB_GetPermissionsGroupMembers(h, 0, group, 0, &listValue, &n, entries);
               });
  }
  for (uint16_t capacity : {64, 4}) {
    seeds.Seed("group-attributes-" + std::to_string(capacity), ops::kGetPermissionsGroupAttributes,
               MakeShape(capacity), sign, [&](ApplicationHandle h) {
                 GroupAttributes record{{0, capacity, nameBuffer}, 0};
                 GroupAttributes* p = &record;
                 return KIVOLIB_GetPermissionsGroupAttributes(h, 0, group, &p);
               });
  }
  seeds.Seed("rename-group", ops::kSetPermissionsGroupName, MakeShape(7), sign,
             [&](ApplicationHandle h) { return KIVOLIB_SetPermissionsGroupName(h, 0, group, &blockName.s); });
  seeds.Seed("group-permissions", ops::kSetPermissionsGroupPermissions, MakeShape(0), sign,
             [&](ApplicationHandle h) { return KIVOLIB_SetPermissionsGroupPermissions(h, 0, group, 1); });
  seeds.Seed("remove-members", ops::kRemovePermissionsGroupMembers, MakeShape(1), sign,
             [&](ApplicationHandle h) { return KIVOLIB_RemovePermissionsGroupMembers(h, 0, group, 1, members); });
  seeds.Seed("remove-group", ops::kRemovePermissionsGroup, MakeShape(0), sign,
             [&](ApplicationHandle h) { return KIVOLIB_RemovePermissionsGroup(h, 0, group); });
  seeds.Seed("remove-group-unknown", ops::kRemovePermissionsGroup, MakeShape(0), sign,
             [&](ApplicationHandle h) { return KIVOLIB_RemovePermissionsGroup(h, 0, group); });
  seeds.Seed("api-version", ops::kGetApiVersion, MakeShape(0), 0, [&](ApplicationHandle) {
    ApiVersion v{};
    return KIVOLIB_GetAPIVersion(u"admin", u"secret", ops::kAsmxServiceUrl, &v);
  });
  seeds.Seed("api-version-local", ops::kGetApiVersion, MakeShape(0, 0, ops::kLocalUrl), 0, [&](ApplicationHandle) {
    ApiVersion v{};
    return KIVOLIB_GetAPIVersion(u"admin", u"secret", ops::kLocalServiceUrl, &v);
  });
  seeds.Seed("current-handle", ops::kGetCurrentApplicationHandle, MakeShape(0), 0, [&](ApplicationHandle h) {
    uint32_t id = 0;
    return KIVOLIB_GetCurrentApplicationHandle(h, &id);
  });
  seeds.Seed("unregister", ops::kUnregisterApplication, MakeShape(0), sign,
             [&](ApplicationHandle h) { return KIVOLIB_UnregisterApplication(h); });
  // Registered again, then removed.
  r = KIVOLIB_RegisterApplicationEx(&handle, nullptr, nullptr, ops::kAsmxServiceUrl, host, &id1.s, &id2.s, &id3.s,
                                    &kerberos);
  FUZZ_CHECK(r == 0, "registration: %u", r);
  OperationSeeds again(handle);
  again.Seed("remove", ops::kRemoveApplication, MakeShape(0), sign,
             [&](ApplicationHandle h) { return KIVOLIB_RemoveApplication(h); });
  seeds.SeedAll();

  transport::SetRoadForTesting(nullptr);
  gDevice = nullptr;

  // A few texts for the conversions.
  const std::vector<std::pair<std::string, Bytes>> texts = {
      {"ascii", ToBytes("\x05\x00hello")},
      {"two-three-four-bytes", ToBytes("\x0b\x00\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80x")},
      {"malformed", ToBytes("\x04\x00\xed\xa0\x80\xc0")},
      {"utf16-pair", Bytes{0x41, 0x00, 0x3d, 0xd8, 0x00, 0xde, 0x00, 0xdc}},
  };
  for (const auto& t : texts) {
    InputWriter in;
    in.U8(0).U16(64).U16(0).Raw(t.second);
    WriteSeed("wire_string", t.first, in.bytes());
  }
}

// ---- code_versions ---------------------------------------------------------------------

void SeedCodeVersions() {
  std::printf("code_versions:\n");
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> configs = {
      {"legacy-false", {{"Legacy Mode", "False"}}},
      {"legacy-true", {{"Legacy Mode", "True"}}},
      {"flash", {{"Flash", "1.2.3"}}},
      {"several", {{"BIOS", "4.1"}, {"Flash", "3.0"}, {"Legacy Mode", "True"}, {"Netstack", "2.2.1"}}},
      {"none", {}},
  };
  for (const auto& c : configs) {
    device::DeviceConfig config;
    config.codeVersions = c.second;
    std::string error;
    std::unique_ptr<device::Device> d = device::Device::Open(config, &error);
    FUZZ_CHECK(d != nullptr, "device: %s", error.c_str());
    if (c.first == "none") d->Faults().Add({device::FaultKind::kStatus, 2024, device::kCodeVersionsIndex, 1});
    uint8_t request[protocol::kHeaderSize] = {1, 0, 0, 0};
    base::StoreU32(request + 4, protocol::kCodeVersionsRequestCode);
    device::RoadInfo road;
    const Bytes reply = d->Handle(request, sizeof request, road);
    InputWriter in;
    in.U8(0).Raw(reply);
    WriteSeed("code_versions", c.first, in.bytes());
    std::printf("  %-34s %zu bytes\n", c.first.c_str(), reply.size());
  }
}

// ---- local_channel -------------------------------------------------------------------

Bytes ReadAll(int fd) {
  Bytes out;
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// One transaction with the provider at path: the frame body as given, the
// whole reply stream back.
Bytes ProviderExchange(const std::string& path, const Bytes& frameBody) {
  const int fd = fuzz::ConnectUnix(path, "the provider at " + path);
  FUZZ_CHECK(transport::WriteFrame(fd, frameBody.data(), frameBody.size()), "write frame");
  ::shutdown(fd, SHUT_WR);
  Bytes reply = ReadAll(fd);
  ::close(fd);
  return reply;
}

void SeedLocalChannel(emulator::Emulator& e, const std::vector<Bytes>& requests) {
  std::printf("local_channel:\n");
  const std::string path = e.PrimarySocketPath();
  size_t n = 0;
  for (const Bytes& request : requests) {
    Bytes body(transport::kLocalMethodName, transport::kLocalMethodName + sizeof transport::kLocalMethodName);
    Bytes escaped;
    transport::EscapeMessage(request.data(), request.size(), &escaped);
    body.insert(body.end(), escaped.begin(), escaped.end());
    const Bytes reply = ProviderExchange(path, body);
    InputWriter in;
    in.U8(0).Record(request).Raw(reply);
    WriteSeed("local_channel", "reply-" + std::to_string(n++), in.bytes());
  }
  // The provider's refusals: an unknown method, a malformed escaping.
  const Bytes unknown = ToBytes(std::string("OtherMethod") + '\0' + "AB");
  Bytes malformed(transport::kLocalMethodName, transport::kLocalMethodName + sizeof transport::kLocalMethodName);
  malformed.insert(malformed.end(), {0x41, 0x00, 0x01, 0x42});
  for (const auto& refusal : {std::make_pair("unknown-method", unknown), std::make_pair("malformed", malformed)}) {
    InputWriter in;
    in.U8(0).Record(requests.front()).Raw(ProviderExchange(path, refusal.second));
    WriteSeed("local_channel", refusal.first, in.bytes());
  }
  // The codec alone, on escaped forms.
  InputWriter codec;
  codec.U8(0x04).Record(Bytes{}).Raw(Bytes{0x01, 0x00, 0x01, 0x02, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00});
  WriteSeed("local_channel", "codec", codec.bytes());
  std::printf("  %zu reply frames\n", n);
}

// ---- soap_response -------------------------------------------------------------------

// What the library posts for message to url, taken from the loopback server
// that answers it as told (a raw answer may be a challenge, which makes
// the library post again with its answer to it).
fuzz::HttpRequest PostedRequest(const Bytes& message, const std::string& path = "/StorageService",
                                const std::string& rawAnswer = std::string()) {
  fuzz::LoopbackHttpServer& server = fuzz::LoopbackHttpServer::Get();
  if (rawAnswer.empty()) {
    server.AnswerWithBody("");
  } else {
    server.AnswerRaw(rawAnswer);
  }
  transport::TransactionOutcome outcome;
  uint32_t error = 0;
  fuzz::PostThroughSoap(server.Url(path), message.data(), message.size(), &outcome, &error);
  return server.LastRequest();
}

std::string EnvelopeFor(const Bytes& message) { return PostedRequest(message).body; }

struct HttpAnswer {
  std::vector<std::string> headers;  // of the last response
  std::string body;
};

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* answer = static_cast<HttpAnswer*>(context);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) answer->headers.clear();  // a new response begins
  answer->headers.push_back(line);
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  static_cast<HttpAnswer*>(context)->body.append(data, size * count);
  return size * count;
}

HttpAnswer Post(const std::string& url, const std::string& envelope, bool digest) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(
      headers, "SOAPAction: \"http://kivo.example/platform/client/Storage/2004/01/ExecuteStorageOperation\"");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  if (digest) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(curl, CURLOPT_USERPWD, "admin:seed-password");
  }
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// The last response as one byte string, framed by its Content-Length.
std::string RawResponse(const HttpAnswer& answer) {
  std::string raw;
  for (const std::string& line : answer.headers) {
    std::string lower(line);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("content-length:", 0) == 0 || lower.rfind("transfer-encoding:", 0) == 0) continue;
    if (line == "\r\n") continue;
    raw += line;
  }
  return raw + "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
}

void SeedSoapResponses(emulator::Emulator& e, const std::vector<Bytes>& requests) {
  std::printf("soap_response:\n");
  size_t n = 0;
  for (const Bytes& request : requests) {
    const std::string envelope = EnvelopeFor(request);
    const HttpAnswer answer = Post(e.HttpUrl(), envelope, true);
    const std::string name = "body-" + std::to_string(n);
    WriteSeed("soap_response", name, InputWriter().U8(0).Raw(ToBytes(answer.body)).bytes());
    WriteSeed("soap_response", "raw-" + std::to_string(n), InputWriter().U8(1).Raw(ToBytes(RawResponse(answer))).bytes());
    ++n;
  }
  const std::string envelope = EnvelopeFor(requests.front());
  const HttpAnswer challenge = Post(e.HttpUrl(), envelope, false);
  WriteSeed("soap_response", "digest-challenge", InputWriter().U8(1).Raw(ToBytes(RawResponse(challenge))).bytes());
  const std::vector<std::pair<std::string, device::Fault>> faults = {
      {"soap-fault", {device::FaultKind::kSoapFault, 0}},
      {"soap-status", {device::FaultKind::kSoapStatus, 5}},
      {"http-500", {device::FaultKind::kHttpStatus, 500}},
  };
  for (const auto& f : faults) {
    e.device().Faults().Add(f.second);
    const HttpAnswer answer = Post(e.HttpUrl(), envelope, true);
    WriteSeed("soap_response", f.first, InputWriter().U8(1).Raw(ToBytes(RawResponse(answer))).bytes());
    WriteSeed("soap_response", f.first + "-body", InputWriter().U8(0).Raw(ToBytes(answer.body)).bytes());
  }
  std::printf("  %zu exchanges, a challenge and %zu faults\n", n, faults.size());
}

// ---- emulator_roads -------------------------------------------------------------------

void SeedEmulatorRoads(const std::vector<Bytes>& requests) {
  std::printf("emulator_roads:\n");
  size_t n = 0;
  for (const Bytes& request : requests) {
    const fuzz::HttpRequest posted = PostedRequest(request);
    WriteSeed("emulator_roads", "http-" + std::to_string(n), InputWriter().U8(0).Raw(ToBytes(posted.head + "\r\n" + posted.body)).bytes());
    Bytes body(transport::kLocalMethodName, transport::kLocalMethodName + sizeof transport::kLocalMethodName);
    Bytes escaped;
    transport::EscapeMessage(request.data(), request.size(), &escaped);
    body.insert(body.end(), escaped.begin(), escaped.end());
    WriteSeed("emulator_roads", "local-" + std::to_string(n), InputWriter().U8(0x03).Raw(body).bytes());
    ++n;
  }
  // The library's answers to challenges: Digest, and Basic on an .asmx path.
  const std::string digest =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"KivoDevice\", qop=\"auth\", "
      "nonce=\"6b2c798fca587a1eccd1\", opaque=\"1e63af54\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n";
  const fuzz::HttpRequest withDigest = PostedRequest(requests.front(), "/StorageService", digest);
  WriteSeed("emulator_roads", "http-digest", InputWriter().U8(0).Raw(ToBytes(withDigest.head + "\r\n" + withDigest.body)).bytes());
  const std::string basic = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"KivoDevice\"\r\nContent-Length: 0\r\n\r\n";
  const fuzz::HttpRequest withBasic = PostedRequest(requests.front(), "/StorageService.asmx", basic);
  WriteSeed("emulator_roads", "http-basic", InputWriter().U8(0).Raw(ToBytes(withBasic.head + "\r\n" + withBasic.body)).bytes());
  std::printf("  %zu requests on each road and two answered challenges\n", n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argv[0]);
    return 2;
  }
  gOut = argv[1];
  fuzz::StartLibrary();
  SeedOperations();
  SeedCodeVersions();

  emulator::EmulatorOptions options;
  options.password = "seed-password";
  options.providerDir = fuzz::PrivateDirectory() + "/seed-provider";
  std::string error;
  std::unique_ptr<emulator::Emulator> e = emulator::Emulator::Start(options, &error);
  FUZZ_CHECK(e != nullptr, "emulator: %s", error.c_str());

  // Requests a client sends without a session: the device answers them
  // whatever state it is in.
  std::vector<Bytes> requests;
  {
    uint8_t header[protocol::kHeaderSize] = {1, 0, 0, 0};
    base::StoreU32(header + 4, protocol::kCodeVersionsRequestCode);
    requests.emplace_back(header, header + sizeof header);
    base::StoreU32(header + 4, protocol::CommandTable[protocol::command::kGetMaxMessageSize].RequestCode);
    requests.emplace_back(header, header + sizeof header);
    for (protocol::CommandIndex index : {protocol::command::kGetApiVersion, protocol::command::kGetTimeoutValues}) {
      protocol::MessageBuffer buffer(64);
      buffer.AppendZeros(protocol::kRequestPrefixSize);
      protocol::BuildRequest(nullptr, index, buffer);
      requests.emplace_back(buffer.data(), buffer.data() + buffer.size());
    }
    // An authenticated request the device refuses (no such registration).
    Bytes refused(36, 0);
    refused[0] = 1;
    base::StoreU32(&refused[4], protocol::CommandTable[protocol::command::kGetBytesAvailable].RequestCode);
    base::StoreU32(&refused[8], 24);
    requests.push_back(refused);
  }
  SeedLocalChannel(*e, requests);
  SeedSoapResponses(*e, requests);
  SeedEmulatorRoads(requests);
  e->Stop();
  std::printf("make_seeds: %zu seed files in %s\n", gWritten, gOut.c_str());
  return 0;
}
