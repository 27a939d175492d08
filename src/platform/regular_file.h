// A bounded, non-blocking read of a whole regular file, for files whose path
// someone else may point anywhere: the settings file, the certificate store.
//
// Nothing at the path is trusted to be a file. The open never waits (opening
// a FIFO for reading would block until a writer comes), and whatever is not a
// regular file (FIFO, device, socket, directory) is refused before a byte is
// read, as is a file above the caller's limit.
#pragma once

#include <cstddef>
#include <string>

namespace kivo::platform {

enum class FileReadStatus { kRead, kMissing, kUnreadable };

// Reads the whole file into *text (wiped and cleared first; wiped and cleared
// again on failure). No part of the text is ever left in freed memory: the
// buffer is reserved at the file's size, and when the file grows while it is
// read the text moves to a larger one and the old one is wiped. A caller that
// reads key material wipes *text (WipeString) and knows there is no other
// copy.
FileReadStatus ReadRegularFile(const std::string& path, size_t maxSize, std::string* text);

}  // namespace kivo::platform
