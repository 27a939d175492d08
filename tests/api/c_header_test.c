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
  {
    uint32_t major = 2, minor = 0, revision = 0;
    CHECK(KIVOLIB_Initialize(&major, &minor, &revision) == KIVOLIB_STATUS_SUCCESS);
    CHECK(revision == 38);
    CHECK(KIVOLIB_Uninitialize() == KIVOLIB_STATUS_SUCCESS);
  }
  return 0;
}
