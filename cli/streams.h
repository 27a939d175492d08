// kivo's standard streams. A program started with descriptor 0, 1 or 2
// closed would hand that number to the first file or socket it opens, and
// then print the result into a socket or read the data from one. At start
// every closed standard descriptor gets /dev/null instead, and kivo
// remembers which were closed so that a command that needs one of them
// refuses clearly instead of reading or writing nothing.
#pragma once

namespace kivo::cli {

// Call first thing in main(), before anything opens a descriptor.
void GuardStandardStreams();

// Whether descriptor fd (0, 1 or 2) was closed when kivo started.
bool StandardStreamClosed(int fd);

}  // namespace kivo::cli
