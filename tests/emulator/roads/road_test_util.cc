// Road test helpers.
#include "road_test_util.h"

#include <cstdio>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/bytes.h"
#include "transport/socket_io.h"

namespace kivo::test {

namespace {

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Text of the first element whose local name is `name` (any prefix or
// none); false when there is none.
bool ElementText(const std::string& body, const std::string& name, std::string* text) {
  size_t at = 0;
  while ((at = body.find(name + ">", at)) != std::string::npos) {
    size_t open = body.rfind('<', at);
    bool isOpenTag = open != std::string::npos && body[open + 1] != '/' &&
                     body.find_first_of("<> ", open + 1) >= at &&
                     (open + 1 == at || body[at - 1] == ':');
    at += name.size() + 1;
    if (!isOpenTag) continue;
    size_t close = body.find('<', at);
    if (close == std::string::npos) return false;
    *text = body.substr(at, close - at);
    return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> ApiVersionRequest(size_t extra) {
  std::vector<uint8_t> m(20 + extra, 0);
  m[0] = 1;
  base::StoreU32(m.data() + 4, 0x0300001C);
  base::StoreU32(m.data() + 8, static_cast<uint32_t>(m.size() - 12));
  m[12] = 1;
  m[13] = 3;
  for (size_t i = 0; i < extra; ++i) m[20 + i] = static_cast<uint8_t>(i * 7);
  return m;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> FromBase64(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  std::vector<uint8_t> out(3 * (clean.size() / 4) + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Envelope(const std::vector<uint8_t>& request, SoapVersion version) {
  const char* envelopeNs = version == SoapVersion::k11 ? "http://schemas.xmlsoap.org/soap/envelope/"
                                                       : "http://www.w3.org/2003/05/soap-envelope";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
         envelopeNs +
         "\" xmlns:storage1=\"http://kivo.example/platform/client/Storage/2004/01\">"
         "<SOAP-ENV:Body><storage1:ExecuteStorageOperation><storage1:Request>" +
         Base64(request) +
         "</storage1:Request></storage1:ExecuteStorageOperation></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

SoapAnswer ParseAnswer(const std::string& body) {
  SoapAnswer answer;
  const std::string key = "xmlns:SOAP-ENV=\"";
  size_t at = body.find(key);
  if (at != std::string::npos) {
    at += key.size();
    answer.envelopeNamespace = body.substr(at, body.find('"', at) - at);
  }
  answer.fault = body.find(":Fault>") != std::string::npos;
  if (body.find("ExecuteStorageOperationResponse") == std::string::npos) return answer;
  answer.parsed = true;
  std::string text;
  if (ElementText(body, "Status", &text)) answer.status = static_cast<uint32_t>(std::stoul(text));
  if (ElementText(body, "Response", &text)) answer.response = FromBase64(text);
  return answer;
}

CurlResult RunCurl(const TempDir& dir, const std::vector<std::string>& args) {
  std::string body = dir.File("curl.body");
  std::string headers = dir.File("curl.headers");
  std::string trace = dir.File("curl.trace");
  std::remove(body.c_str());
  std::remove(headers.c_str());
  std::string command = "curl -sS --max-time 20 -o " + Quote(body) + " -D " + Quote(headers) +
                        " -w '%{http_code}\\n'";
  for (const std::string& a : args) command += " " + Quote(a);
  command += " 2>" + Quote(trace);
  CurlResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::string codes;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) codes.append(buffer, n);
  int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // With several URLs -w prints one code per transfer; keep the last.
  while (!codes.empty() && codes.back() == '\n') codes.pop_back();
  size_t last = codes.rfind('\n');
  result.httpStatus = std::atoi(codes.substr(last == std::string::npos ? 0 : last + 1).c_str());
  result.body = ReadFile(body);
  result.headers = ReadFile(headers);
  result.trace = ReadFile(trace);
  return result;
}

std::vector<std::string> PostArgs(const TempDir& dir, const std::string& envelope, SoapVersion version,
                                  const std::string& url, int repeat) {
  std::string file = dir.Write("request.xml", envelope);
  std::string type = version == SoapVersion::k11 ? "Content-Type: text/xml; charset=utf-8"
                                                 : "Content-Type: application/soap+xml; charset=utf-8";
  std::vector<std::string> args = {
      "-H", type, "-H", "SOAPAction: \"http://kivo.example/platform/client/Storage/2004/01/ExecuteStorageOperation\"",
      "--data-binary", "@" + file, url};
  for (int i = 0; i < repeat; ++i) {
    args.insert(args.end(), {"-o", dir.File("curl.body." + std::to_string(i + 1)), url});
  }
  return args;
}

bool LocalExchange(const std::string& socketPath, const std::vector<uint8_t>& raw, std::vector<uint8_t>* reply) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return false;
  }
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return false;
  }
  transport::WriteExactly(fd, raw.data(), raw.size());  // the road may close early: its right
  // Nothing more comes: a short frame then ends early instead of waiting
  // for the server's receive timeout.
  ::shutdown(fd, SHUT_WR);
  reply->clear();
  uint8_t buffer[4096];
  for (;;) {
    ssize_t r = ::read(fd, buffer, sizeof(buffer));
    if (r <= 0) break;
    reply->insert(reply->end(), buffer, buffer + r);
  }
  ::close(fd);
  return true;
}

std::vector<uint8_t> RequestFrame(const std::string& method, const std::vector<uint8_t>& escaped) {
  std::vector<uint8_t> frame(4 + method.size() + 1 + escaped.size(), 0);
  std::copy(method.begin(), method.end(), frame.begin() + 4);
  std::copy(escaped.begin(), escaped.end(), frame.begin() + 4 + method.size() + 1);
  base::StoreU32(frame.data(), static_cast<uint32_t>(frame.size() - 4));
  return frame;
}

}  // namespace kivo::test
