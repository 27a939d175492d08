// Helpers of the road tests: hand-made SOAP envelopes, the curl program run
// against the emulator, raw local-channel frames, and small byte helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kivo::test {

// A minimal request message: header for the API-version query, protocol
// version, zero sequence number, plus `extra` bytes of parameters.
std::vector<uint8_t> ApiVersionRequest(size_t extra = 0);

std::string Base64(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromBase64(const std::string& text);

enum class SoapVersion { k11, k12 };
// ExecuteStorageOperation with the request bytes, written by hand.
std::string Envelope(const std::vector<uint8_t>& request, SoapVersion version = SoapVersion::k11);

struct SoapAnswer {
  bool parsed = false;    // an ExecuteStorageOperationResponse was found
  bool fault = false;     // a SOAP fault was found instead
  std::string envelopeNamespace;
  uint32_t status = 0;
  std::vector<uint8_t> response;
};
SoapAnswer ParseAnswer(const std::string& body);

struct CurlResult {
  int exitCode = -1;     // curl's own exit code
  int httpStatus = 0;    // of the last response
  std::string body;      // of the last response
  std::string headers;   // all response headers curl saw, 401s included
  std::string trace;     // curl's stderr (with -v: its connection reuse notes)
};

// Runs `curl -sS <args...>` with the body, headers and status collected in
// files of dir. The arguments are the test's own, quoted for the shell. A
// run with several URLs keeps the first URL's body; give "-o FILE" before
// each further URL.
CurlResult RunCurl(const TempDir& dir, const std::vector<std::string>& args);

// Arguments for a POST of an envelope kept in a file of dir; `repeat`
// further POSTs of it to the same URL follow in the same run (one curl, so
// one connection when the server keeps it).
std::vector<std::string> PostArgs(const TempDir& dir, const std::string& envelope, SoapVersion version,
                                  const std::string& url, int repeat = 0);

// Local channel: connects to a Unix socket, sends raw bytes, half-closes,
// reads until the server closes. False when the connection fails.
bool LocalExchange(const std::string& socketPath, const std::vector<uint8_t>& raw, std::vector<uint8_t>* reply);
// The request frame of the channel for an already escaped message.
std::vector<uint8_t> RequestFrame(const std::string& method, const std::vector<uint8_t>& escaped);

}  // namespace kivo::test
