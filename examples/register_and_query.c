/*
 * register_and_query: the smallest complete KivoLib program. It registers an
 * application with the device's storage service, asks how many bytes are
 * free, and unregisters.
 *
 *   register_and_query URL            (user and password from KIVO_USER and
 *                                      KIVO_PASSWORD, ASCII in this example)
 *
 * Build: cc register_and_query.c $(pkg-config --cflags --libs kivolib)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kivolib.h>

/* Widens an ASCII string into a caller-owned UTF-16 buffer. */
static KIVOLIB_CHAR16* Widen(const char* text, KIVOLIB_CHAR16* out, size_t capacity) {
  size_t i = 0;
  if (text == NULL) return NULL;
  for (; text[i] != '\0' && i + 1 < capacity; ++i) out[i] = (KIVOLIB_CHAR16)(unsigned char)text[i];
  out[i] = 0;
  return out;
}

static CountedString Counted(KIVOLIB_CHAR16* text) {
  CountedString s;
  size_t n = 0;
  while (text[n] != 0) ++n;
  s.Length = (uint16_t)(n * 2);
  s.MaximumLength = (uint16_t)(n * 2);
  s.Buffer = text;
  return s;
}

static int Fail(const char* what, uint32_t code) {
  const char* name = NULL;
  const char* text = NULL;
  KIVOLIB_GetResultText(code, &name, &text);
  fprintf(stderr, "%s failed: %s (%u): %s\n", what, name, code, text);
  return 1;
}

int main(int argc, char** argv) {
  KIVOLIB_CHAR16 user[128], password[128];
  KIVOLIB_CHAR16 vendor[16], name[32], version[16];
  CountedString id1, id2, id3;
  ApplicationHandle handle = NULL;
  uint32_t major = 2, minor = 0, revision = 0, available = 0, result;
  int status = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  id1 = Counted(Widen("example", vendor, 16));
  id2 = Counted(Widen("register_and_query", name, 32));
  id3 = Counted(Widen("1.0", version, 16));

  result = KIVOLIB_Initialize(&major, &minor, &revision);
  if (result != KIVOLIB_STATUS_SUCCESS) return Fail("KIVOLIB_Initialize", result);
  result = KIVOLIB_InitializeCOMinThread();
  if (result != KIVOLIB_STATUS_SUCCESS) {
    KIVOLIB_Uninitialize();
    return Fail("KIVOLIB_InitializeCOMinThread", result);
  }

  result = KIVOLIB_RegisterApplicationEx(&handle, Widen(getenv("KIVO_USER"), user, 128),
                                         Widen(getenv("KIVO_PASSWORD"), password, 128), argv[1], NULL, &id1, &id2,
                                         &id3, NULL);
  memset(password, 0, sizeof password);
  if (result != KIVOLIB_STATUS_SUCCESS) {
    status = Fail("KIVOLIB_RegisterApplicationEx", result);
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
