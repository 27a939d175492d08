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

// The identity strings, checked for UTF-8 and their 64-byte limit.
Identity BuildIdentity(const ParsedArgs& args);

}  // namespace kivo::cli
