// THROWAWAY stand-in for the target selection (removed when the real one
// comes): --targets URL,URL,... or --targets-file (one URL per line); every
// target with the global options' user and password.
#include <fstream>

#include "credentials.h"
#include "failure.h"
#include "format.h"
#include "secret_memory.h"
#include "targets.h"
#include "text16.h"

namespace kivo::cli {

class PasswordStore {
 public:
  std::unique_ptr<SecretMemory> utf8;
  size_t size = 0;
};

TargetSelection SelectTargets(const ParsedArgs& args) {
  TargetSelection s;
  s.fleet = true;
  std::vector<std::string> urls;
  if (args.Has("targets")) {
    const std::string list = args.Value("targets");
    size_t start = 0;
    while (start <= list.size()) {
      const size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) urls.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  if (args.Has("targets-file")) {
    std::ifstream in(args.Value("targets-file"));
    if (!in) throw FileError("cannot open the targets file " + args.Value("targets-file"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) urls.push_back(line);
    }
  }
  if (urls.empty()) throw UsageError("--targets and --targets-file name no device");
  ParsedArgs first = args;
  first.values["url"] = urls[0];
  std::unique_ptr<Connection> proto = BuildConnection(first);
  s.passwords = std::make_shared<PasswordStore>();
  if (!proto->password.empty()) {
    std::string text = Utf16ToUtf8(proto->password.c_str(), std::char_traits<char16_t>::length(proto->password.c_str()));
    s.passwords->utf8 = std::make_unique<SecretMemory>(text.size() + 1);
    std::copy(text.begin(), text.end(), static_cast<char*>(s.passwords->utf8->data()));
    s.passwords->size = text.size();
    Wipe(&text[0], text.size());
  }
  const Identity identity = BuildIdentity(args);
  for (const std::string& url : urls) {
    Target t;
    t.name = url;
    t.url = url;
    t.user = proto->user;
    t.certPath = proto->certPath;
    t.certName = proto->certName;
    t.kerberos = proto->kerberos;
    t.appVendor = identity.vendor;
    t.appName = identity.name;
    t.appVersion = identity.version;
    t.password = s.passwords->utf8 ? 0 : -1;
    s.targets.push_back(t);
  }
  return s;
}

std::unique_ptr<Connection> ConnectionFor(const TargetSelection& selection, const Target& t) {
  auto c = std::make_unique<Connection>();
  c->url = t.url;
  c->user = t.user;
  Utf8ToUtf16(c->user, &c->user16);
  c->certPath = t.certPath;
  c->certName = t.certName;
  c->kerberos = t.kerberos;
  if (c->kerberos || !c->certPath.empty() || !c->certName.empty()) {
    c->hasOptions = true;
    c->options.useKerberos = c->kerberos ? 1 : 0;
    c->options.clientCertificate = c->certPath.empty() ? nullptr : c->certPath.c_str();
    c->options.clientCertificateName = c->certName.empty() ? nullptr : c->certName.c_str();
  }
  if (t.password >= 0) {
    c->password.Assign(static_cast<const char*>(selection.passwords->utf8->data()), selection.passwords->size);
  }
  return c;
}

Identity IdentityFor(const Target& t) { return Identity{t.appVendor, t.appName, t.appVersion}; }

}  // namespace kivo::cli
