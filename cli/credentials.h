// Where the target, the credentials and the application identity of a kivo
// run come from: options first, then the environment (KIVO_URL, KIVO_USER,
// KIVO_PASSWORD, KIVO_APP_*), then a prompt for the password when standard
// input is a terminal. A password is never taken from the command line.
#pragma once

#include <memory>

#include "args.h"
#include "session.h"

namespace kivo::cli {

// Throws Failure when the combination cannot work (a user name without any
// way to get a password, --kerberos with a user name, an unreadable
// password file).
std::unique_ptr<Connection> BuildConnection(const ParsedArgs& args);

// Refuses a URL with user information (NAME:PASSWORD@HOST): a password
// there is as visible as one on the command line. source names where the
// URL came from ("--url", "KIVO_URL", a file).
void RefuseUserInfo(const std::string& url, const char* source);

// Fills the TransportOptions record from the connection's Kerberos and
// certificate settings (none of them: no record).
void ApplyTransportOptions(Connection* c);

// The identity strings, checked for UTF-8 and their 64-byte limit.
Identity BuildIdentity(const ParsedArgs& args);

// Throws Failure (invalid argument) when an identity string is not UTF-8 or
// longer than 64 bytes.
void CheckIdentity(const Identity& id);

}  // namespace kivo::cli
