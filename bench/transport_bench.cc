// What the library's transport costs on top of libcurl: in one run against
// the in-process emulator (HTTP, Digest), the median round trip of
// ExecuteTransaction and of a plain libcurl POST of the same envelope on one
// kept-alive connection, and their ratio. Prints a small table.
//
//   transport_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "emulator.h"
#include "emulator/roads/echo_device.h"
#include "platform/library_state.h"
#include "transport/dispatcher.h"
#include "transport/thread_context.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "Bench-Pass-1";

struct Stats {
  double median = 0;
  double p90 = 0;
};

Stats Summarize(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  Stats s;
  if (micros.empty()) return s;
  s.median = micros[micros.size() / 2];
  s.p90 = micros[micros.size() * 9 / 10];
  return s;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The envelope the SOAP binding writes for the request.
std::string Envelope(const std::vector<uint8_t>& request) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:storage1=\"http://kivo.example/platform/client/Storage/2004/01\"><SOAP-ENV:Body>"
         "<storage1:ExecuteStorageOperation><storage1:Request>" +
         Base64(request) +
         "</storage1:Request></storage1:ExecuteStorageOperation></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  using namespace kivo;

  emulator::EmulatorOptions options;
  options.password = kPassword;
  options.authSchemes = roads::kAuthDigest;
  std::string error;
  auto emulator = emulator::Emulator::Start(options, std::make_unique<test::EchoDevice>(), &error);
  if (!emulator) {
    std::fprintf(stderr, "emulator: %s\n", error.c_str());
    return 1;
  }
  platform::CreateLocks();
  if (transport::InitializeThreadContext() != kSuccess) {
    std::fprintf(stderr, "no transport context\n");
    return 1;
  }

  // A request the size of a typical storage message (a 512-byte write).
  std::vector<uint8_t> request(560, 0);
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 7);
  const std::string url = emulator->HttpUrl();

  transport::TransactionRequest in;
  in.url = url.c_str();
  in.userName = u"admin";
  in.password = u"Bench-Pass-1";
  in.request = request.data();
  in.requestLength = static_cast<uint32_t>(request.size());

  auto transaction = [&]() {
    transport::TransactionOutcome outcome;
    uint32_t networkError = 0;
    return transport::ExecuteTransaction(in, &outcome, &networkError) == kSuccess &&
           outcome.responseLength == 24 + request.size();
  };
  for (int i = 0; i < 20; ++i) {  // the Digest challenge and warm caches
    if (!transaction()) {
      std::fprintf(stderr, "warm-up transaction failed\n");
      return 1;
    }
  }
  const size_t logBefore = emulator->device().Log().Snapshot().size();
  std::vector<double> library;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    if (!transaction()) {
      std::fprintf(stderr, "transaction %d failed\n", i);
      return 1;
    }
    library.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const size_t exchanges = emulator->device().Log().Snapshot().size() - logBefore;

  // The same envelope with libcurl alone, one handle, Digest, kept alive.
  CURL* curl = curl_easy_init();
  const std::string envelope = Envelope(request);
  std::string body;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers,
                              "SOAPAction: \"http://kivo.example/platform/client/Storage/2004/01/"
                              "ExecuteStorageOperation\"");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
  curl_easy_setopt(curl, CURLOPT_USERNAME, "admin");
  curl_easy_setopt(curl, CURLOPT_PASSWORD, kPassword);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  auto post = [&]() {
    body.clear();
    long status = 0;
    return curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200;
  };
  for (int i = 0; i < 20; ++i) {
    if (!post()) {
      std::fprintf(stderr, "warm-up POST failed\n");
      return 1;
    }
  }
  std::vector<double> plain;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    if (!post()) {
      std::fprintf(stderr, "POST %d failed\n", i);
      return 1;
    }
    plain.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  transport::UninitializeThreadContext();

  const Stats a = Summarize(library);
  const Stats b = Summarize(plain);
  std::printf("transport round trip, HTTP + Digest, %d iterations, %zu-byte request\n", iterations, request.size());
  std::printf("%-40s %12s %12s\n", "road", "median (us)", "p90 (us)");
  std::printf("%-40s %12.1f %12.1f\n", "ExecuteTransaction", a.median, a.p90);
  std::printf("%-40s %12.1f %12.1f\n", "plain libcurl POST, same envelope", b.median, b.p90);
  std::printf("%-40s %12.2f\n", "ratio (median)", b.median > 0 ? a.median / b.median : 0.0);
  std::printf("HTTP exchanges seen by the emulator per ExecuteTransaction: %.2f\n",
              static_cast<double>(exchanges) / iterations);
  return 0;
}
