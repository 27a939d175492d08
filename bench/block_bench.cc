// Throughput of a 1 MiB block write and read through the library, over HTTP
// with Digest authentication and over the local channel, each against a
// plain loop of the very same chunk requests (signed beforehand with the same
// session) that does nothing but carry them: libcurl on one kept-alive
// connection for HTTP, one Unix-socket connection per transaction for the
// local channel. That loop is the limit of this protocol on this machine;
// the ratio says how close the library comes to it.
//
// Runs the in-process emulator on loopback (port 0, a temporary directory).
// Usage: block_bench [repetitions]   (default 3; the best run of each counts)
#include <curl/curl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emulator.h"
#include "kivolib.h"
#include "platform/host_identity.h"
#include "platform/local_channel_codec.h"
#include "protocol/bytes.h"
#include "protocol/command_table.h"
#include "protocol/framing.h"
#include "protocol/message_buffer.h"
#include "protocol/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
namespace command = kivo::protocol::command;

constexpr uint32_t kTransferSize = 1u << 20;
constexpr uint32_t kChunk = 4096;
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "bench password";
constexpr char16_t kUser16[] = u"admin";
constexpr char16_t kPassword16[] = u"bench password";
constexpr char kSoapAction[] =
    "SOAPAction: \"http://kivo.example/platform/client/Storage/2004/01/ExecuteStorageOperation\"";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "block_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(uint32_t result, const char* what) {
  if (result != 0) Fail(std::string(what) + " returned " + std::to_string(result));
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A private directory for the emulator's sockets and the library's files.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/kivo-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("cannot make a temporary directory");
    path_ = pattern;
    std::filesystem::create_directory(path_ + "/provider");
    std::ofstream(path_ + "/product_uuid") << "4c4c4544-0042-3510-8052-b4c04f4e3232\n";
    setenv("KIVOLIB_PROVIDER_DIR", (path_ + "/provider").c_str(), 1);
    setenv("KIVOLIB_SETTINGS_FILE", (path_ + "/settings").c_str(), 1);
    setenv("KIVOLIB_PRODUCT_UUID_FILE", (path_ + "/product_uuid").c_str(), 1);
    kivo::platform::ResetHostUuidCacheForTesting();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Provider() const { return path_ + "/provider"; }

 private:
  std::string path_;
};

// What the emulator's roads saw: HTTP exchanges, of them 401 challenges, and
// the distinct connections they came on.
struct RoadCounts {
  std::mutex lock;
  size_t exchanges = 0, challenges = 0;
  std::set<uint64_t> connections;
  void Reset() {
    std::lock_guard<std::mutex> guard(lock);
    exchanges = challenges = 0;
    connections.clear();
  }
  std::string Summary() {
    std::lock_guard<std::mutex> guard(lock);
    return std::to_string(exchanges) + " HTTP exchanges, " + std::to_string(challenges) + " of them 401, on " +
           std::to_string(connections.size()) + " connection(s)";
  }
};
RoadCounts gRoadCounts;

// One registered session with a 1 MiB block on a fresh emulator.
struct Setup {
  std::unique_ptr<kivo::emulator::Emulator> emulator;
  ApplicationHandle handle = nullptr;
  uint32_t block = 0;
};

Setup Start(const Scratch& scratch, bool legacyMode) {
  kivo::emulator::EmulatorOptions options;
  options.user = kUser;
  options.password = kPassword;
  options.providerDir = scratch.Provider();
  options.device.capacityBytes = kTransferSize;
  options.device.codeVersions = {{"Legacy Mode", legacyMode ? "True" : "False"}};
  options.observer = [](const kivo::roads::CompletedRequest& r) {
    if (r.road != "http") return;
    std::lock_guard<std::mutex> guard(gRoadCounts.lock);
    ++gRoadCounts.exchanges;
    if (r.httpStatus == 401) ++gRoadCounts.challenges;
    gRoadCounts.connections.insert(r.connectionId);
  };
  std::string error;
  Setup s;
  s.emulator = kivo::emulator::Emulator::Start(options, &error);
  if (!s.emulator) Fail("emulator: " + error);
  std::u16string id1 = u"block-bench", id2 = u"throughput", id3 = u"1";
  auto counted = [](std::u16string& t) {
    return CountedString{static_cast<uint16_t>(t.size() * 2), static_cast<uint16_t>(t.size() * 2), &t[0]};
  };
  CountedString c1 = counted(id1), c2 = counted(id2), c3 = counted(id3);
  Check(KIVOLIB_RegisterApplicationEx(&s.handle, kUser16, kPassword16, s.emulator->HttpUrl().c_str(), nullptr, &c1, &c2,
                                      &c3, nullptr),
        "registration");
  std::u16string name = u"bench";
  CountedString n = counted(name);
  Check(KIVOLIB_AllocateBlock(s.handle, kTransferSize, 0, &n, &s.block), "allocation");
  return s;
}

// The chunk requests of a 1 MiB transfer, built and signed with the session
// exactly as the library builds them (each takes the next sequence number).
std::vector<Bytes> ChunkRequests(ApplicationHandle handle, uint32_t block, bool write, const Bytes& data) {
  kivo::protocol::ApplicationSession* session = kivo::protocol::FromHandle(handle);
  std::vector<Bytes> out;
  for (uint32_t offset = 0; offset < kTransferSize; offset += kChunk) {
    kivo::protocol::MessageBuffer buffer(session->MaxMessageSize);
    buffer.AppendZeros(kivo::protocol::kRequestPrefixSize);
    buffer.AppendU32(session->ApplicationId);
    buffer.AppendU32(block);
    buffer.AppendU32(offset);
    buffer.AppendU32(kChunk);
    if (write) buffer.Append(data.data() + offset, kChunk);
    Check(kivo::protocol::BuildRequest(session, write ? command::kWriteBlock : command::kReadBlock,
                                       write ? 48 + kChunk : 48, buffer),
          "building a chunk request");
    out.emplace_back(buffer.data(), buffer.data() + buffer.size());
  }
  return out;
}

// Device status of a response message (offset 20), or a failure note.
void ExpectDeviceSuccess(const Bytes& response, const char* road) {
  uint32_t status = 1;
  if (!kivo::protocol::ByteView(response.data(), response.size()).U32At(20, &status) || status != 0) {
    Fail(std::string(road) + " baseline: the device refused a chunk (status " + std::to_string(status) + ")");
  }
}

// ---- The HTTP baseline: libcurl, Digest, one kept-alive connection. ----

std::string Envelope(const Bytes& request) {
  std::string b64(4 * ((request.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), request.data(), static_cast<int>(request.size()));
  b64.resize(static_cast<size_t>(n));
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:storage1=\"http://kivo.example/platform/client/Storage/2004/01\"><SOAP-ENV:Body>"
         "<storage1:ExecuteStorageOperation><storage1:Request>" +
         b64 + "</storage1:Request></storage1:ExecuteStorageOperation></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The Response element's bytes of a SOAP reply; empty when there is none.
Bytes ResponseOf(const std::string& reply) {
  const size_t open = reply.find(":Response>");
  const size_t close = open == std::string::npos ? open : reply.find("</", open);
  if (close == std::string::npos) return {};
  const size_t start = open + std::strlen(":Response>");
  std::string text = reply.substr(start, close - start);
  Bytes out(3 * (text.size() / 4) + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // DecodeBlock counts padding
  out.resize(size);
  return out;
}

size_t Collect(char* data, size_t size, size_t n, void* context) {
  static_cast<std::string*>(context)->append(data, size * n);
  return size * n;
}

double CurlLoop(const std::string& url, const std::vector<Bytes>& requests) {
  std::vector<std::string> bodies;
  for (const Bytes& r : requests) bodies.push_back(Envelope(r));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) Fail("curl_easy_init");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, kSoapAction);
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  curl_easy_setopt(curl, CURLOPT_USERNAME, kUser);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, kPassword);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  std::vector<Bytes> responses;
  const Clock::time_point start = Clock::now();
  for (const std::string& body : bodies) {
    reply.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) Fail("HTTP baseline: " + std::string(curl_easy_strerror(code)));
    responses.push_back(ResponseOf(reply));
  }
  const double seconds = Seconds(start);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  for (const Bytes& r : responses) ExpectDeviceSuccess(r, "HTTP");
  return seconds;
}

// ---- The local baseline: one connection and one frame pair per request. ----

double SocketLoop(const std::string& socketPath, const std::vector<Bytes>& requests) {
  std::vector<Bytes> frames;
  for (const Bytes& r : requests) {
    Bytes frame(kivo::platform::kLocalMethodName,
                kivo::platform::kLocalMethodName + sizeof kivo::platform::kLocalMethodName);  // with its NUL
    Bytes escaped;
    if (kivo::platform::EncodeInputBuffer(r.data(), r.size(), &escaped) != 0) Fail("escaping");
    frame.insert(frame.end(), escaped.begin(), escaped.end());
    frames.push_back(std::move(frame));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  std::vector<Bytes> responses;
  const Clock::time_point start = Clock::now();
  for (const Bytes& frame : frames) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
    Bytes reply;
    if (!kivo::platform::WriteFrame(fd, frame.data(), frame.size()) || !kivo::platform::ReadFrame(fd, &reply)) {
      Fail("local baseline: frame exchange");
    }
    close(fd);
    kivo::platform::MallocBuffer decoded;
    uint32_t length = 0;
    if (reply.size() < 4 || kivo::protocol::LoadU32(reply.data()) != kivo::platform::kProviderOk ||
        kivo::platform::DecodeOutputBuffer(reply.data() + 4, reply.size() - 4, &decoded, &length) != 0) {
      Fail("local baseline: provider refused a frame");
    }
    responses.emplace_back(decoded.get(), decoded.get() + length);
  }
  const double seconds = Seconds(start);
  for (const Bytes& r : responses) ExpectDeviceSuccess(r, "local");
  return seconds;
}

// ---- Measuring. ----

struct Row {
  std::string road, direction;
  double library = 0, baseline = 0;       // best seconds
  std::string libraryRoad, baselineRoad;  // what the HTTP road saw for the writes
};

double Best(int repetitions, const std::function<double()>& run) {
  double best = 1e30;
  for (int i = 0; i < repetitions; ++i) best = std::min(best, run());
  return best;
}

double LibraryWrite(const Setup& s, const Bytes& data) {
  uint32_t written = 0;
  const Clock::time_point start = Clock::now();
  Check(KIVOLIB_WriteBlock(s.handle, s.block, 0, kTransferSize, &written, data.data()), "KIVOLIB_WriteBlock");
  const double seconds = Seconds(start);
  if (written != kTransferSize) Fail("short write");
  return seconds;
}

double LibraryRead(const Setup& s, const Bytes& data) {
  Bytes back(kTransferSize);
  uint32_t read = 0;
  const Clock::time_point start = Clock::now();
  Check(KIVOLIB_ReadBlock(s.handle, s.block, 0, kTransferSize, &read, back.data()), "KIVOLIB_ReadBlock");
  const double seconds = Seconds(start);
  if (read != kTransferSize || back != data) Fail("the block read back differs from what was written");
  return seconds;
}

void Measure(const Setup& s, const std::string& road, int repetitions, const Bytes& data,
             const std::function<double(const std::vector<Bytes>&)>& baseline, std::vector<Row>* rows) {
  Row write;
  write.road = road;
  write.direction = "write";
  gRoadCounts.Reset();
  write.library = Best(repetitions, [&] { return LibraryWrite(s, data); });
  write.libraryRoad = gRoadCounts.Summary();
  gRoadCounts.Reset();
  write.baseline = Best(repetitions, [&] { return baseline(ChunkRequests(s.handle, s.block, true, data)); });
  write.baselineRoad = gRoadCounts.Summary();
  Row read;
  read.road = road;
  read.direction = "read";
  read.library = Best(repetitions, [&] { return LibraryRead(s, data); });
  read.baseline = Best(repetitions, [&] { return baseline(ChunkRequests(s.handle, s.block, false, data)); });
  rows->push_back(write);
  rows->push_back(read);
  Check(KIVOLIB_UnregisterApplication(s.handle), "unregistration");
}

double MiBPerSecond(double seconds) { return seconds > 0 ? 1.0 / seconds : 0; }

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  Scratch scratch;
  uint32_t major = 2, minor = 0, revision = 0;
  Check(KIVOLIB_Initialize(&major, &minor, &revision), "KIVOLIB_Initialize");
  Check(KIVOLIB_InitializeCOMinThread(), "KIVOLIB_InitializeCOMinThread");
  Bytes data(kTransferSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));

  std::vector<Row> rows;
  {
    Setup http = Start(scratch, false);
    const std::string url = http.emulator->HttpUrl();
    Measure(
        http, "HTTP Digest", repetitions, data, [&](const std::vector<Bytes>& r) { return CurlLoop(url, r); }, &rows);
  }
  {
    Setup local = Start(scratch, true);
    const std::string socketPath = local.emulator->PrimarySocketPath();
    Measure(
        local, "local channel", repetitions, data,
        [&](const std::vector<Bytes>& r) { return SocketLoop(socketPath, r); }, &rows);
  }
  KIVOLIB_UninitializeCOMinThread();
  KIVOLIB_Uninitialize();

  std::printf("1 MiB in %u-byte chunks (%u exchanges each way), best of %d runs\n", kChunk, kTransferSize / kChunk,
              repetitions);
  std::printf("%-14s %-6s %12s %12s %12s %12s %7s\n", "road", "dir", "library ms", "library MiB/s", "plain ms",
              "plain MiB/s", "ratio");
  for (const Row& r : rows) {
    std::printf("%-14s %-6s %12.1f %12.1f %12.1f %12.1f %7.2f\n", r.road.c_str(), r.direction.c_str(), r.library * 1000,
                MiBPerSecond(r.library), r.baseline * 1000, MiBPerSecond(r.baseline), r.baseline / r.library);
  }
  std::printf("HTTP writes, %d runs: library %s; plain loop %s\n", repetitions, rows[0].libraryRoad.c_str(),
              rows[0].baselineRoad.c_str());
  std::printf("ratio = library throughput / plain loop throughput (1.00: the library costs nothing extra)\n");
  return 0;
}
