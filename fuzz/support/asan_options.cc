// The programs built with it (every fuzz target, and the tests that feed
// gSOAP repeated ids) read their AddressSanitizer suppressions from
// fuzz/asan.supp, which says what is let through and why. The runtime looks
// the function up by name, so it stays visible whatever the build hides.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "suppressions=" KIVO_ASAN_SUPPRESSIONS; }
