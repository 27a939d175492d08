/*
 * c_loop: one small operation N times through the public C interface, as an
 * application in C makes it; the C side of bench/python_bench.py, which
 * runs the binding's loop of the same operation against the same emulator.
 *
 *   c_loop URL USER PASSWORD_FILE OPERATION N
 *
 * OPERATION is free-space (KIVOLIB_GetBytesAvailable) or read4k (a 4 KiB
 * KIVOLIB_ReadBlock of a block allocated first). Prints "OPERATION N
 * MICROSECONDS_PER_CALL". The password comes from a file, never from the
 * command line.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kivolib.h"

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int Fail(const char* what, uint32_t code) {
  fprintf(stderr, "c_loop: %s failed: %u\n", what, code);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: c_loop URL USER PASSWORD_FILE OPERATION N\n");
    return 2;
  }
  const char* url = argv[1];
  const char* user = argv[2];
  const char* operation = argv[4];
  const long n = strtol(argv[5], NULL, 10);
  const int read4k = strcmp(operation, "read4k") == 0;
  if (n <= 0 || (!read4k && strcmp(operation, "free-space") != 0)) {
    fprintf(stderr, "c_loop: unknown operation or count\n");
    return 2;
  }
  char password[256] = {0};
  FILE* f = fopen(argv[3], "r");
  if (f == NULL || fgets(password, sizeof password, f) == NULL) {
    fprintf(stderr, "c_loop: cannot read the password file\n");
    return 2;
  }
  fclose(f);
  password[strcspn(password, "\r\n")] = '\0';

  uint32_t major = 2, minor = 0, revision = 0;
  uint32_t r = KIVOLIB_Initialize(&major, &minor, &revision);
  if (r != 0) return Fail("KIVOLIB_Initialize", r);
  r = KIVOLIB_InitializeCOMinThread();
  if (r != 0) return Fail("KIVOLIB_InitializeCOMinThread", r);
  ApplicationHandle handle = NULL;
  r = KIVOLIB_RegisterApplicationUtf8(&handle, user, password, url, NULL, "kivolib", "c_loop", "1.0", NULL);
  memset(password, 0, sizeof password);
  if (r != 0) return Fail("KIVOLIB_RegisterApplicationUtf8", r);

  static uint8_t buffer[4096];
  uint32_t block = 0;
  if (read4k) {
    r = KIVOLIB_AllocateBlockUtf8(handle, sizeof buffer, 0, "c_loop", &block);
    if (r != 0) return Fail("KIVOLIB_AllocateBlockUtf8", r);
  }
  uint32_t value = 0;
  const double start = Now();
  for (long i = 0; i < n; ++i) {
    r = read4k ? KIVOLIB_ReadBlock(handle, block, 0, sizeof buffer, &value, buffer)
               : KIVOLIB_GetBytesAvailable(handle, &value);
    if (r != 0) return Fail(operation, r);
  }
  const double elapsed = Now() - start;
  printf("%s %ld %.2f\n", operation, n, elapsed * 1e6 / (double)n);

  if (read4k) KIVOLIB_DeallocateBlock(handle, block);
  KIVOLIB_UnregisterApplication(handle);
  KIVOLIB_UninitializeCOMinThread();
  KIVOLIB_Uninitialize();
  return 0;
}
