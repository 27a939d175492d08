// Target, credentials and identity of a kivo run.
#include "credentials.h"

#include <unistd.h>

#include <cstdlib>

#include "device_words.h"
#include "failure.h"
#include "password_store.h"
#include "targets.h"
#include "utf8.h"

namespace kivo::cli {
namespace {

std::string OptionOrEnv(const ParsedArgs& args, const char* option, const char* env, const char* fallback = "") {
  if (args.Has(option)) return args.Value(option);
  const char* value = std::getenv(env);
  return value != nullptr ? value : fallback;
}

}  // namespace

// A URL with user information ("http://NAME:PASSWORD@HOST:PORT/...") puts
// the password where --password would: in the process list and the shell
// history. It is refused the same way, and the URL is not repeated, so the
// password does not reach the screen or a log either.
void RefuseUserInfo(const std::string& url, const char* source) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.find('@', start);
  if (at == std::string::npos || (end != std::string::npos && at > end)) return;
  throw UsageError(std::string("the URL of ") + source +
                   " carries user information (NAME:PASSWORD@ before the host); kivo takes no credentials from a "
                   "URL, as other users can read it in the process list and it stays in the shell history.\n  Give "
                   "the URL without it, the user name with --user NAME (or KIVO_USER) and the password by "
                   "KIVO_PASSWORD, --password-file FILE or at the prompt.");
}

void ApplyTransportOptions(Connection* c) {
  if (c->kerberos || !c->certPath.empty() || !c->certName.empty()) {
    c->hasOptions = true;
    c->options.useKerberos = c->kerberos ? 1 : 0;
    c->options.clientCertificate = c->certPath.empty() ? nullptr : c->certPath.c_str();
    c->options.clientCertificateName = c->certName.empty() ? nullptr : c->certName.c_str();
  }
}

std::unique_ptr<Connection> BuildConnection(const ParsedArgs& args) {
  auto c = std::make_unique<Connection>();
  c->url = OptionOrEnv(args, "url", "KIVO_URL");
  RefuseUserInfo(c->url, args.Has("url") ? "--url" : "KIVO_URL");
  c->user = OptionOrEnv(args, "user", "KIVO_USER");
  c->kerberos = args.Flag("kerberos");
  c->certPath = args.Value("cert");
  c->certName = args.Value("cert-name");
  if (const char* problem = LibraryTextProblem(c->user)) throw InvalidArgument(std::string("the user name ") + problem);

  c->hostUuid = HostUuidOption(args);
  ApplyTransportOptions(c.get());
  if (c->url.empty()) return c;  // the local device takes no credentials

  if (c->kerberos) {
    if (!c->user.empty()) {
      throw CredentialsError("--kerberos logs on as the current Kerberos user: give no --user (and unset KIVO_USER)");
    }
    return c;
  }
  if (c->user.empty()) {
    throw CredentialsError("the device at " + c->url +
                           " needs a user name: give --user NAME or set KIVO_USER (the password then comes from "
                           "KIVO_PASSWORD, --password-file or a prompt)");
  }
  // Read last, just before the caller hands it to the library.
  std::unique_ptr<SecretLine> password;
  if (args.Has("password-file")) {
    password = ReadPasswordFile(args.Value("password-file"));
  } else if ((password = ReadPasswordVariable("KIVO_PASSWORD")) != nullptr) {
    // Taken.
  } else if (isatty(STDIN_FILENO)) {
    password = ReadPasswordFromTerminal("Password for " + c->user + " at " + c->url + ": ");
  } else {
    throw CredentialsError("no password for user " + c->user +
                           ": set KIVO_PASSWORD, use --password-file FILE, or run kivo from a terminal to be "
                           "asked for it");
  }
  ForgetEnvironmentPassword("KIVO_PASSWORD");
  // The message never shows the password, nor where in it the fault is.
  if (const char* problem = LibraryTextProblem(password->data(), password->size)) {
    throw InvalidArgument(std::string("the password ") + problem);
  }
  c->password.Assign(password->data(), password->size);
  return c;
}

void CheckIdentity(const Identity& id) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"app-vendor", &id.vendor}, {"app-name", &id.name}, {"app-version", &id.version}};
  for (const auto& f : fields) {
    if (const char* problem = LibraryTextProblem(*f.second)) {
      throw InvalidArgument(std::string("--") + f.first + " " + problem);
    }
    if (f.second->size() > kIdentityLimit) {
      throw InvalidArgument(std::string("--") + f.first + " has " + std::to_string(f.second->size()) +
                            " bytes; identity strings may have at most 64 UTF-8 bytes");
    }
  }
}

Identity BuildIdentity(const ParsedArgs& args) {
  Identity id;
  id.vendor = OptionOrEnv(args, "app-vendor", "KIVO_APP_VENDOR", "kivolib");
  id.name = OptionOrEnv(args, "app-name", "KIVO_APP_NAME", "kivo");
  id.version = OptionOrEnv(args, "app-version", "KIVO_APP_VERSION", "1");
  CheckIdentity(id);
  return id;
}

}  // namespace kivo::cli
