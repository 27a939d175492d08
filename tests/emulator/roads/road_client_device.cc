// Road senders of RoadClientDevice.
#include "road_client_device.h"

#include "transport/local_frame.h"
#include "base/bytes.h"

namespace kivo::test {

RoadClientDevice::Sender CurlSender(const TempDir& dir, const std::string& url, const std::string& user,
                                    const std::string& password, std::vector<std::string> extraArgs) {
  return [&dir, url, user, password, extraArgs](const std::vector<uint8_t>& request) {
    std::vector<std::string> args = {"--digest", "-u", user + ":" + password};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    for (std::string& a : PostArgs(dir, Envelope(request), SoapVersion::k11, url)) args.push_back(a);
    CurlResult r = RunCurl(dir, args);
    SoapAnswer answer = ParseAnswer(r.body);
    return r.httpStatus == 200 && answer.parsed && answer.status == 0 ? answer.response : std::vector<uint8_t>{};
  };
}

RoadClientDevice::Sender LocalSender(const std::string& socketPath) {
  return [socketPath](const std::vector<uint8_t>& request) {
    std::vector<uint8_t> escaped;
    std::vector<uint8_t> reply;
    if (transport::EscapeMessage(request.data(), request.size(), &escaped) != 0) return reply;
    std::vector<uint8_t> raw;
    if (!LocalExchange(socketPath, RequestFrame(transport::kLocalMethodName, escaped), &raw)) return reply;
    base::ByteView view(raw.data(), raw.size());
    uint32_t count = 0;
    uint32_t status = 1;
    if (!view.U32At(0, &count) || count != raw.size() - 4 || !view.U32At(4, &status) || status != 0) return reply;
    platform::MallocBuffer decoded;
    uint32_t length = 0;
    if (transport::UnescapeMessage(raw.data() + 8, raw.size() - 8, &decoded, &length) != 0) return reply;
    reply.assign(decoded.get(), decoded.get() + length);
    return reply;
  };
}

}  // namespace kivo::test
