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

// Reads the whole file into *text (cleared first; cleared again on failure).
// The text is reserved once at the file's size, so a file that does not grow
// while it is read leaves no copy behind in freed memory: a caller that reads
// key material can wipe *text and know there is no other copy.
FileReadStatus ReadRegularFile(const std::string& path, size_t maxSize, std::string* text);

}  // namespace kivo::platform
