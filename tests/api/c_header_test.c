/* The public header compiles as C99 and the records have the layouts of the
 * binary interface. Linked against the shipped shared library. */
#include <stddef.h>
#include <stdio.h>

#include "kivolib.h"

#define CHECK(cond)                                   \
  do {                                                \
    if (!(cond)) {                                    \
      fprintf(stderr, "failed: %s\n", #cond);         \
      return 1;                                       \
    }                                                 \
  } while (0)

int main(void) {
  CHECK(sizeof(KIVOLIB_CHAR16) == 2);
  CHECK(offsetof(CountedString, MaximumLength) == 2);
  CHECK(offsetof(CountedString, Buffer) == sizeof(void*));
  CHECK(sizeof(ApiVersion) == 2);
  CHECK(offsetof(TransportOptions, useKerberos) == 2 * sizeof(void*));
  CHECK(offsetof(BlockAttributes, BlockName) == 8);
  CHECK(offsetof(GroupAttributes, Permissions) == sizeof(CountedString));
  CHECK(offsetof(ApplicationAttributes, AttributeString2) == sizeof(CountedString));
  /* The smallest exchange detail record is fixed for every revision. */
  CHECK(KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE == 288u && offsetof(KIVOLIB_ExchangeDetail, reason) == 32);
  CHECK(sizeof(KIVOLIB_ExchangeDetail) >= KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE);
  CHECK(KIVOLIB_STATUS_NO_TARGET == 4106u && KIVOLIB_STATUS_AUTHENTICATION_FAILED == 6u);
  CHECK(KIVOLIB_Test() == 1);
  /* Every UTF-8 variant links and, before the library starts, says so. */
  CHECK(KIVOLIB_IDENTITY_MAX_UTF8 == 64u && KIVOLIB_BLOCK_NAME_MAX_UTF8 == 32u);
  CHECK(KIVOLIB_GROUP_NAME_MAX_UTF8 == 16u && KIVOLIB_DEVICE_TEXT_MAX_UTF8 == 4160u);
  {
    const char* url = "http://127.0.0.1:1/";
    ApplicationHandle handle = 0;
    ApiVersion version;
    uint32_t word = 0, word2 = 0;
    char text[KIVOLIB_IDENTITY_MAX_UTF8 + 1];
    char text2[KIVOLIB_IDENTITY_MAX_UTF8 + 1];
    CHECK(KIVOLIB_RegisterApplicationUtf8(&handle, "u", "p", url, 0, "a", "b", "c", 0) == KIVOLIB_STATUS_NOT_INITIALIZED);
    CHECK(KIVOLIB_GetApplicationAttributesUtf8(handle, 1, text, sizeof text, text2, sizeof text2) ==
          KIVOLIB_STATUS_NOT_INITIALIZED);
    CHECK(KIVOLIB_GetAPIVersionUtf8("u", "p", url, &version) == KIVOLIB_STATUS_NOT_INITIALIZED);
    CHECK(KIVOLIB_GetAPIVersionExUtf8(&version, "u", "p", url, 0) == KIVOLIB_STATUS_NOT_INITIALIZED);
    CHECK(KIVOLIB_AllocateBlockUtf8(handle, 1, 0, "n", &word) == KIVOLIB_STATUS_NOT_INITIALIZED);
    CHECK(KIVOLIB_GetBlockAttributesUtf8(handle, 1, &word, &word2, text, sizeof text) == KIVOLIB_STATUS_NOT_INITIALIZED);
    CHECK(KIVOLIB_SetBlockNameUtf8(handle, 1, "n") == KIVOLIB_STATUS_NOT_INITIALIZED);
    CHECK(KIVOLIB_AddPermissionsGroupUtf8(handle, 0, 1, "g", &word) == KIVOLIB_STATUS_NOT_INITIALIZED);
    CHECK(KIVOLIB_GetPermissionsGroupAttributesUtf8(handle, 0, 1, text, sizeof text, &word) ==
          KIVOLIB_STATUS_NOT_INITIALIZED);
    CHECK(KIVOLIB_SetPermissionsGroupNameUtf8(handle, 0, 1, "g") == KIVOLIB_STATUS_NOT_INITIALIZED);
  }
  {
    uint32_t major = 2, minor = 0, revision = 0;
    CHECK(KIVOLIB_Initialize(&major, &minor, &revision) == KIVOLIB_STATUS_SUCCESS);
    CHECK(revision == 38);
    CHECK(KIVOLIB_Uninitialize() == KIVOLIB_STATUS_SUCCESS);
  }
  return 0;
}
