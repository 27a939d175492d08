/*
 * register_and_query: the smallest complete KivoLib program. It registers an
 * application with the device's storage service, asks how many bytes are
 * free, and unregisters.
 *
 *   register_and_query URL            (user and password from KIVO_USER and
 *                                      KIVO_PASSWORD, in UTF-8)
 *
 * It uses the UTF-8 variants of the functions that take text (suffix Utf8),
 * so the text goes to the library as the environment holds it. The UTF-16
 * originals (KIVOLIB_RegisterApplicationEx with CountedString identity
 * strings) remain for programs that keep their text in UTF-16.
 *
 * Build: cc register_and_query.c $(pkg-config --cflags --libs kivolib)
 */
#include <stdio.h>
#include <stdlib.h>

#include <kivolib.h>

static int Fail(const char* what, uint32_t code) {
  const char* name = NULL;
  const char* text = NULL;
  KIVOLIB_GetResultText(code, &name, &text);
  fprintf(stderr, "%s failed: %s (%u): %s\n", what, name, code, text);
  return 1;
}

int main(int argc, char** argv) {
  ApplicationHandle handle = NULL;
  uint32_t major = 2, minor = 0, revision = 0, available = 0, result;
  int status = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }

  result = KIVOLIB_Initialize(&major, &minor, &revision);
  if (result != KIVOLIB_STATUS_SUCCESS) return Fail("KIVOLIB_Initialize", result);
  result = KIVOLIB_InitializeCOMinThread();
  if (result != KIVOLIB_STATUS_SUCCESS) {
    KIVOLIB_Uninitialize();
    return Fail("KIVOLIB_InitializeCOMinThread", result);
  }

  /* The identity (vendor, name, version) is the same on every run, so the
   * device gives this application the same ApplicationId each time. */
  result = KIVOLIB_RegisterApplicationUtf8(&handle, getenv("KIVO_USER"), getenv("KIVO_PASSWORD"), argv[1], NULL,
                                           "example", "register_and_query", "1.0", NULL);
  if (result != KIVOLIB_STATUS_SUCCESS) {
    status = Fail("KIVOLIB_RegisterApplicationUtf8", result);
  } else {
    result = KIVOLIB_GetBytesAvailable(handle, &available);
    if (result == KIVOLIB_STATUS_SUCCESS) {
      printf("bytes available: %u\n", available);
    } else {
      status = Fail("KIVOLIB_GetBytesAvailable", result);
    }
    result = KIVOLIB_UnregisterApplication(handle);
    if (result != KIVOLIB_STATUS_SUCCESS && status == 0) status = Fail("KIVOLIB_UnregisterApplication", result);
  }

  KIVOLIB_UninitializeCOMinThread();
  KIVOLIB_Uninitialize();
  return status;
}
