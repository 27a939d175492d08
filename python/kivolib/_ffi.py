"""The C declarations the binding calls, in cffi's ABI mode.

Only what the binding uses is declared; each declaration must read exactly
as in include/kivolib.h (tests/test_cdef.py compares them, field by field
and prototype by prototype), because in ABI mode nothing checks a call
against the real header: a mismatch would mis-call silently.
"""
from __future__ import annotations

import cffi

CDEF = """
typedef struct TransportOptions {
  const char* clientCertificateName;
  const char* clientCertificate;
  uint32_t useKerberos;
} TransportOptions;

typedef struct ApiVersion {
  uint8_t Major;
  uint8_t Minor;
} ApiVersion;

typedef struct KivoApplicationSession* ApplicationHandle;

typedef struct KIVOLIB_ExchangeDetail {
  uint32_t size;
  uint32_t networkError;
  uint32_t httpStatus;
  uint32_t curlCode;
  uint32_t tlsVerificationFailed;
  uint32_t timeout;
  uint32_t attempts;
  uint32_t flags;
  char reason[256];
} KIVOLIB_ExchangeDetail;

uint32_t KIVOLIB_Initialize(uint32_t* major, uint32_t* minor, uint32_t* revision);
uint32_t KIVOLIB_Uninitialize(void);
uint32_t KIVOLIB_InitializeCOMinThread(void);
uint32_t KIVOLIB_UninitializeCOMinThread(void);
void KIVOLIB_GetLastNetworkError(ApplicationHandle handle, uint32_t* error);
uint32_t KIVOLIB_GetLastExchangeDetail(KIVOLIB_ExchangeDetail* detail);
uint32_t KIVOLIB_SetTransportTimeoutsMs(uint32_t connectMilliseconds, uint32_t totalMilliseconds);
uint32_t KIVOLIB_SetTransportDeadlineMs(uint32_t millisecondsFromNow);
uint32_t KIVOLIB_SetTransportCaFile(const char* path);

uint32_t KIVOLIB_RegisterApplicationUtf8(ApplicationHandle* handle, const char* userName,
                                         const char* password, const char* url, const uint8_t* hostUuid,
                                         const char* id1, const char* id2, const char* id3,
                                         const TransportOptions* options);
uint32_t KIVOLIB_UnregisterApplication(ApplicationHandle handle);
uint32_t KIVOLIB_GetCurrentApplicationHandle(ApplicationHandle handle, uint32_t* applicationId);
uint32_t KIVOLIB_GetRegisteredApplications(ApplicationHandle handle, uint32_t listSelector,
                                           uint32_t* listValue, uint32_t* applicationCount,
                                           uint32_t* applicationIds);
uint32_t KIVOLIB_GetApplicationAttributesUtf8(ApplicationHandle handle, uint32_t applicationId,
                                              char* attribute1, uint32_t capacity1, char* attribute2,
                                              uint32_t capacity2);
uint32_t KIVOLIB_RemoveApplication(ApplicationHandle handle);
uint32_t KIVOLIB_GetBytesAvailable(ApplicationHandle handle, uint32_t* bytesAvailable);
uint32_t KIVOLIB_GetTimeoutValues(ApplicationHandle handle, uint32_t* timeoutValue1, uint32_t* timeoutValue2);

uint32_t KIVOLIB_GetAPIVersionUtf8(const char* userName, const char* password, const char* url,
                                   ApiVersion* version);
uint32_t KIVOLIB_GetAPIVersionExUtf8(ApiVersion* version, const char* userName, const char* password,
                                     const char* url, const TransportOptions* options);
uint32_t KIVOLIB_GetHostUUID(uint8_t* out);

uint32_t KIVOLIB_AllocateBlockUtf8(ApplicationHandle handle, uint32_t allocationParameter1,
                                   uint32_t allocationParameter2, const char* blockName, uint32_t* blockHandle);
uint32_t KIVOLIB_GetAllocatedBlocks(ApplicationHandle handle, uint32_t listSelector1, uint32_t listSelector2,
                                    uint32_t* listValue, uint32_t* blockCount, uint32_t* blockHandles);
uint32_t KIVOLIB_GetBlockAttributesUtf8(ApplicationHandle handle, uint32_t block, uint32_t* attribute1,
                                        uint32_t* attribute2, char* blockName, uint32_t capacity);
uint32_t KIVOLIB_SetBlockNameUtf8(ApplicationHandle handle, uint32_t block, const char* blockName);
uint32_t KIVOLIB_SetBlockVisibility(ApplicationHandle handle, uint32_t block, uint32_t visibility);
uint32_t KIVOLIB_GetBlockWriteEraseLimit(ApplicationHandle handle, uint32_t block, uint32_t* writeEraseLimit);
uint32_t KIVOLIB_DeallocateBlock(ApplicationHandle handle, uint32_t block);
uint32_t KIVOLIB_WriteBlock(ApplicationHandle handle, uint32_t block, uint32_t offset, uint32_t size,
                            uint32_t* bytesWritten, const void* data);
uint32_t KIVOLIB_ReadBlock(ApplicationHandle handle, uint32_t block, uint32_t offset, uint32_t size,
                           uint32_t* bytesRead, void* readBuffer);
uint32_t KIVOLIB_LockBlock(ApplicationHandle handle, uint32_t block);
uint32_t KIVOLIB_UnlockBlock(ApplicationHandle handle, uint32_t block);

uint32_t KIVOLIB_AddPermissionsGroupUtf8(ApplicationHandle handle, uint32_t groupScope, uint32_t permissions,
                                         const char* groupName, uint32_t* groupHandle);
uint32_t KIVOLIB_GetPermissionsGroups(ApplicationHandle handle, uint32_t groupScope, uint32_t listSelector,
                                      uint32_t* listValue, uint32_t* groupCount, uint32_t** groupHandles);
uint32_t KIVOLIB_GetPermissionsGroupAttributesUtf8(ApplicationHandle handle, uint32_t groupScope,
                                                   uint32_t group, char* groupName, uint32_t capacity,
                                                   uint32_t* permissions);
uint32_t KIVOLIB_SetPermissionsGroupNameUtf8(ApplicationHandle handle, uint32_t groupScope, uint32_t group,
                                             const char* groupName);
uint32_t KIVOLIB_SetPermissionsGroupPermissions(ApplicationHandle handle, uint32_t groupScope, uint32_t group,
                                                uint32_t permissions);
uint32_t KIVOLIB_RemovePermissionsGroup(ApplicationHandle handle, uint32_t groupScope, uint32_t group);
uint32_t KIVOLIB_AddPermissionsGroupMembers(ApplicationHandle handle, uint32_t groupScope, uint32_t group,
                                            uint32_t memberCount, const uint32_t* members);
uint32_t KIVOLIB_GetPermissionsGroupMembers(ApplicationHandle handle, uint32_t groupScope, uint32_t group,
                                            uint32_t listSelector, uint32_t* listValue, uint32_t* memberCount,
                                            uint32_t* members);
uint32_t KIVOLIB_RemovePermissionsGroupMembers(ApplicationHandle handle, uint32_t groupScope, uint32_t group,
                                               uint32_t memberCount, const uint32_t* members);

uint32_t KIVOLIB_GetResultText(uint32_t code, const char** name, const char** text);
"""

ffi = cffi.FFI()
ffi.cdef(CDEF)
