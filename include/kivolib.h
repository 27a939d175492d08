/*
 * kivolib.h - client library for the non-volatile storage service of the
 * machine's built-in management controller (the device).
 *
 * Contract, for every function below unless its comment says otherwise:
 *
 *  - Every function returns a result code (uint32_t): 0 is success, the
 *    KIVOLIB_STATUS_ constants below are the library's own failures, and any
 *    other non-zero value is a status the device put in its response, passed
 *    through unchanged.
 *  - Call KIVOLIB_Initialize once, from one thread, before anything else, and
 *    KIVOLIB_Uninitialize once after every other call on every thread has
 *    returned. Before KIVOLIB_Initialize, functions answer
 *    KIVOLIB_STATUS_NOT_INITIALIZED (4097).
 *  - Each thread that talks to a device (remote or local) first calls
 *    KIVOLIB_InitializeCOMinThread and finally KIVOLIB_UninitializeCOMinThread;
 *    an unprepared thread gets KIVOLIB_STATUS_THREAD_NOT_INITIALIZED (4105).
 *  - Null required pointers, handles that are not live sessions and invalid
 *    names give KIVOLIB_STATUS_INVALID_PARAMETER (4099) and send nothing.
 *  - Outputs are written only on success, unless a comment says otherwise.
 *    List operations cut their lists to the caller's capacity without error;
 *    string outputs give KIVOLIB_STATUS_BUFFER_TOO_SMALL (4104) when the
 *    caller's buffer is missing or too small.
 *  - The caller owns every string, buffer and record it passes in. Nothing the
 *    library returns needs to be freed by the caller.
 *  - Calls on one ApplicationHandle are serialised: a call waits for the one
 *    in progress on that handle, and for a registration of the same identity
 *    (KIVOLIB_RegisterApplicationEx), so several threads may share a handle.
 *    Calls on different handles run in parallel, and no call waits for an
 *    exchange on another handle. Do not unregister, remove or shut down while
 *    another thread may still start a call on the handle: a later call gets
 *    4099 only as long as the address is not handed out again.
 *  - Text is UTF-16 ("wide strings", NUL-terminated arrays of KIVOLIB_CHAR16);
 *    URLs and certificate names are narrow (char) strings.
 *  - Every function that takes or returns text also comes as a UTF-8 variant,
 *    named with the suffix Utf8 and declared beside its original. Its text is
 *    NUL-terminated UTF-8 (char). It converts strictly: overlong forms,
 *    truncated sequences, encoded surrogates and code points above U+10FFFF
 *    are refused like any invalid name, with 4099 at the place where the
 *    original checks that argument, so the two give the same result code for
 *    the same call. Limits count UTF-8 bytes without the terminating NUL, as
 *    the originals' do (KIVOLIB_*_MAX_UTF8 below). Text it returns is written
 *    NUL-terminated into the caller's buffer of the given capacity in bytes;
 *    4104 when the buffer is null or the text and its NUL do not fit
 *    (capacity KIVOLIB_*_MAX_UTF8 + 1 always suffices for names the library
 *    itself set; text a device sent may be longer, up to
 *    KIVOLIB_DEVICE_TEXT_MAX_UTF8).
 *
 * Interface version 2.0, revision 38.
 */
#ifndef KIVOLIB_H
#define KIVOLIB_H

#include <stdint.h>

#if defined(__GNUC__)
#define KIVOLIB_API __attribute__((visibility("default")))
#else
#define KIVOLIB_API
#endif

#ifdef __cplusplus
extern "C" {
typedef char16_t KIVOLIB_CHAR16;
#else
typedef uint_least16_t KIVOLIB_CHAR16;
#endif

/* ---- Result codes. Only ever appended to; each keeps its number. ---- */
#define KIVOLIB_STATUS_SUCCESS 0u
#define KIVOLIB_STATUS_AUTHENTICATION_FAILED 6u
#define KIVOLIB_STATUS_UNSUPPORTED_API_VERSION 7u
#define KIVOLIB_STATUS_GENERAL_FAILURE 4096u
#define KIVOLIB_STATUS_NOT_INITIALIZED 4097u
#define KIVOLIB_STATUS_VERSION_MISMATCH 4098u
#define KIVOLIB_STATUS_INVALID_PARAMETER 4099u
#define KIVOLIB_STATUS_INTERNAL_ERROR 4100u
#define KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED 4101u
#define KIVOLIB_STATUS_SESSION_TIMED_OUT 4102u
#define KIVOLIB_STATUS_NETWORK_FAILURE 4103u
#define KIVOLIB_STATUS_BUFFER_TOO_SMALL 4104u
#define KIVOLIB_STATUS_THREAD_NOT_INITIALIZED 4105u
#define KIVOLIB_STATUS_NO_TARGET 4106u

/* ---- Text limits, in UTF-8 bytes without the terminating NUL. ---- */
#define KIVOLIB_IDENTITY_MAX_UTF8 64u    /* each of the three identity strings */
#define KIVOLIB_BLOCK_NAME_MAX_UTF8 32u  /* a block name */
#define KIVOLIB_GROUP_NAME_MAX_UTF8 16u  /* a permission group name */
#define KIVOLIB_DEVICE_TEXT_MAX_UTF8 4160u /* any text a device's response can carry */

/* ---- Records (natural alignment; layouts are part of the interface). ---- */

/* Counted UTF-16 text. Length and MaximumLength count bytes; Buffer need not
 * be terminated and the library never terminates it. A null Buffer with
 * Length 0 is the empty string. */
typedef struct CountedString {
  uint16_t Length;
  uint16_t MaximumLength;
  KIVOLIB_CHAR16* Buffer;
} CountedString;

/* HTTP transport settings. The library keeps the address of this record in a
 * registered session: it must outlive the session.
 * clientCertificateName: display name a certificate chosen from the user's
 *   store must carry (null: the first suitable one).
 * clientCertificate: path of a PEM file holding a certificate and its key
 *   (null: choose from the user's store when the server asks for one).
 * useKerberos: 1 authenticates as the logged-on Kerberos user (no user name
 *   or password is then given); 0 uses user name and password. */
typedef struct TransportOptions {
  const char* clientCertificateName;
  const char* clientCertificate;
  uint32_t useKerberos;
} TransportOptions;

typedef struct ApiVersion {
  uint8_t Major;
  uint8_t Minor;
} ApiVersion;

typedef struct ApplicationAttributes {
  CountedString AttributeString1;
  CountedString AttributeString2;
} ApplicationAttributes;

typedef struct BlockAttributes {
  uint32_t Attribute1;
  uint32_t Attribute2;
  CountedString BlockName;
} BlockAttributes;

typedef struct GroupAttributes {
  CountedString GroupName;
  uint32_t Permissions;
} GroupAttributes;

/* A registered application session. Opaque; valid from a successful
 * registration until unregistration, removal or KIVOLIB_Uninitialize. */
typedef struct KivoApplicationSession* ApplicationHandle;

/* ---- Library ---- */

/* KIVOLIB_Initialize: starts the library. On entry *major and *minor hold the
 * interface version the caller was built for (2.0); on return the three hold
 * the library's version 2, 0, 38 (also when 4098 refuses the request).
 * Returns 0, 4098 (other version asked for) or 4099 (a null pointer; nothing
 * is written). A second call returns 0 and changes nothing. */
KIVOLIB_API uint32_t KIVOLIB_Initialize(uint32_t* major, uint32_t* minor, uint32_t* revision);

/* KIVOLIB_Uninitialize: unregisters every remaining session (removing it
 * locally when the device refuses) and stops the library. 0 or 4097. */
KIVOLIB_API uint32_t KIVOLIB_Uninitialize(void);

/* KIVOLIB_Test: returns the plain integer 1 in every state. */
KIVOLIB_API int KIVOLIB_Test(void);

/* ---- Threads ---- */

/* KIVOLIB_InitializeCOMinThread: prepares the calling thread for transport
 * use (its own SOAP/HTTP context). Calling it again replaces the context.
 * 0, 4096 or 4097. */
KIVOLIB_API uint32_t KIVOLIB_InitializeCOMinThread(void);

/* KIVOLIB_UninitializeCOMinThread: releases what the preparation made.
 * 0 (also for a thread that was never prepared) or 4097. */
KIVOLIB_API uint32_t KIVOLIB_UninitializeCOMinThread(void);

/* KIVOLIB_GetLastNetworkError: stores the transport's error detail of the
 * session's last transaction, or with a null handle the library-wide value of
 * the latest remote transaction. Does nothing when error is null. */
KIVOLIB_API void KIVOLIB_GetLastNetworkError(ApplicationHandle handle, uint32_t* error);

/* Which limit ended an exchange (KIVOLIB_ExchangeDetail.timeout). */
#define KIVOLIB_TIMEOUT_NONE 0u
#define KIVOLIB_TIMEOUT_CONNECT 1u /* no connection (TCP and TLS handshake) in time */
#define KIVOLIB_TIMEOUT_TOTAL 2u   /* the attempt ran past the total limit */
#define KIVOLIB_TIMEOUT_IDLE 3u    /* connected, but nothing moved for 80 seconds */

/* Bits of KIVOLIB_ExchangeDetail.flags. */
#define KIVOLIB_EXCHANGE_CREDENTIALS_SENT 0x01u       /* the last request answered a challenge */
#define KIVOLIB_EXCHANGE_BASIC_REFUSED 0x02u          /* Basic offered to an endpoint not ending in ".asmx" */
#define KIVOLIB_EXCHANGE_CHALLENGE_UNANSWERED 0x04u   /* a 401 with no scheme or credentials to answer it */
#define KIVOLIB_EXCHANGE_RESPONSE_TOO_LARGE 0x08u     /* the response body passed 1 MiB */
#define KIVOLIB_EXCHANGE_CERTIFICATE_REQUESTED 0x10u  /* the server asked for a client certificate */
#define KIVOLIB_EXCHANGE_CERTIFICATE_OFFERED 0x20u    /* and one was offered */

/* What the HTTP transport saw of the calling thread's last failed remote
 * transaction. The caller sets size to sizeof(KIVOLIB_ExchangeDetail) before
 * the call. Later revisions only append fields, and every revision accepts
 * any size from KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE (this first record, fields
 * size to reason; it never changes) and writes no more than size bytes, so
 * a caller built against an earlier or a later revision keeps working. A 401 with KIVOLIB_EXCHANGE_CREDENTIALS_SENT is a refused user
 * name or password; a 3xx status a redirect (never followed); curlCode is
 * libcurl's CURLcode (curl_easy_strerror names it). */
#define KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE 288u

typedef struct KIVOLIB_ExchangeDetail {
  uint32_t size;                  /* in: the record's size as the caller knows it; out: bytes written */
  uint32_t networkError;          /* the value KIVOLIB_GetLastNetworkError gave for it */
  uint32_t httpStatus;            /* status of the last HTTP response; 0 when none came */
  uint32_t curlCode;              /* libcurl's result of the last transfer; 0 when it completed */
  uint32_t tlsVerificationFailed; /* 1 when the server's certificate was not accepted */
  uint32_t timeout;               /* KIVOLIB_TIMEOUT_ value */
  uint32_t attempts;              /* HTTP requests sent (authentication retries count) */
  uint32_t flags;                 /* KIVOLIB_EXCHANGE_ bits */
  char reason[256];               /* NUL-terminated; libcurl's words for a failed transfer
                                     (for a TLS failure, why the certificate was refused);
                                     empty when the transfer completed */
} KIVOLIB_ExchangeDetail;

/* KIVOLIB_GetLastExchangeDetail: fills *detail with the calling thread's last
 * failed remote transaction (every field 0 and reason empty before the first
 * one). A transaction that succeeds, or one on the local channel, leaves it
 * unchanged. Writes the smaller of size and this revision's record and sets
 * size to the bytes written; the caller's bytes past them stay as they were.
 * Works in every state of the library. Returns 0, or 4099 (nothing written)
 * when detail is null or its size is below KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE. */
KIVOLIB_API uint32_t KIVOLIB_GetLastExchangeDetail(KIVOLIB_ExchangeDetail* detail);

/* KIVOLIB_SetTransportTimeouts: the connect and total limits, in seconds, of
 * the calling thread's HTTP transport; 0 restores that one's default. By
 * default a connection must be made within 80 seconds, a transfer in which
 * nothing moves for 80 seconds fails, and no attempt runs longer than 240
 * seconds (the connect, receive and send timeouts together). A total limit
 * bounds each attempt (an authentication retry is a new attempt); the
 * no-progress limit stays. The local channel takes them too: the provider's
 * socket must take the connection within the connect limit, and the whole
 * exchange ends within the total one or its own 80 seconds, whichever is
 * shorter. The limits hold until the thread is prepared again or released.
 * The same as KIVOLIB_SetTransportTimeoutsMs with each value times 1000. Returns 0, 4097, 4105 for a thread that is not
 * prepared, or 4099 (nothing changed) for a value above 2147483 seconds. */
KIVOLIB_API uint32_t KIVOLIB_SetTransportTimeouts(uint32_t connectSeconds, uint32_t totalSeconds);

/* KIVOLIB_SetTransportTimeoutsMs: the same limits in milliseconds, for a
 * caller that narrows each exchange to what is left of a time budget. The
 * rules of KIVOLIB_SetTransportTimeouts apply: per thread, 0 restores the
 * default, they hold until the thread is prepared again or released. Returns
 * 0, 4097, 4105 for a thread that is not prepared, or 4099 (nothing changed)
 * for a value above 2147483647 (about 24.8 days). */
KIVOLIB_API uint32_t KIVOLIB_SetTransportTimeoutsMs(uint32_t connectMilliseconds, uint32_t totalMilliseconds);

/* KIVOLIB_SetTransportDeadlineMs: an end for every exchange of the calling
 * thread, millisecondsFromNow from the call on (steady clock, unaffected by
 * changes of the wall clock), for a caller whose one time budget spans
 * several calls, each of which may make several exchanges. No exchange runs
 * past it: each HTTP attempt's connect and total limits are cut to what is
 * left, an attempt that would start after it is not sent and fails at once
 * as a total timeout (4103 with network error 22; the exchange detail shows
 * KIVOLIB_TIMEOUT_TOTAL and curlCode 28), and the local channel gives up at
 * the end as well (4101). The limits of KIVOLIB_SetTransportTimeoutsMs still
 * bound each attempt within it. 0 removes the end. Holds until it is set
 * again or the thread is prepared again or released. Returns 0, 4097, 4105
 * for a thread that is not prepared, or 4099 (nothing changed) for a value
 * above 2147483647 (about 24.8 days). */
KIVOLIB_API uint32_t KIVOLIB_SetTransportDeadlineMs(uint32_t millisecondsFromNow);

/* KIVOLIB_SetTransportCaFile: the PEM bundle of trusted certificates that
 * the calling thread's HTTPS exchanges verify servers against, in place of
 * KIVOLIB_CA_FILE for this thread only (like it, the bundle replaces the
 * system store). The library copies path; null or "" gives the thread back
 * to KIVOLIB_CA_FILE or, without it, the system store. The file is read by
 * each exchange: one that cannot be read fails it as a wrong KIVOLIB_CA_FILE
 * does (4103 with network error 22; the exchange detail shows the server
 * certificate not accepted). Holds until the thread is prepared again or
 * released. Returns 0, 4097, or 4105 for a thread that is not prepared. */
KIVOLIB_API uint32_t KIVOLIB_SetTransportCaFile(const char* path);

/* ---- Applications ---- */

/* KIVOLIB_RegisterApplicationEx: registers an application with the device
 * named by url (required; a URL naming this machine may be served through the
 * local channel) and stores the new or refreshed session in *handle.
 * hostUuid: 16 bytes, or null for the library's own host identifier.
 * id1..id3: identity strings of at most 64 UTF-8 bytes each.
 * options may be null; its address is kept in the session.
 * Registering the same identity (identity strings and host identifier) with
 * the same url and userName again, from any thread, returns the same handle:
 * the one session is refreshed in place with fresh keys (which also revives
 * it after its idle timeout), and every holder of the handle shares it. */
KIVOLIB_API uint32_t KIVOLIB_RegisterApplicationEx(ApplicationHandle* handle, const KIVOLIB_CHAR16* userName,
                                                   const KIVOLIB_CHAR16* password, const char* url,
                                                   const uint8_t* hostUuid, const CountedString* id1,
                                                   const CountedString* id2, const CountedString* id3,
                                                   const TransportOptions* options);

/* KIVOLIB_RegisterApplicationUtf8: KIVOLIB_RegisterApplicationEx with the
 * user name, password and the three identity strings in UTF-8 (each identity
 * string required, at most KIVOLIB_IDENTITY_MAX_UTF8 bytes, possibly empty).
 * A session registered through either function is the same session: the
 * identity is the text, not its encoding. The library's copies of the
 * password are wiped when it is done with them. */
KIVOLIB_API uint32_t KIVOLIB_RegisterApplicationUtf8(ApplicationHandle* handle, const char* userName,
                                                     const char* password, const char* url, const uint8_t* hostUuid,
                                                     const char* id1, const char* id2, const char* id3,
                                                     const TransportOptions* options);

/* KIVOLIB_UnregisterApplication: tells the device and ends the session. On
 * failure the session stays usable. A handle that several registrations
 * share ends for all of them: their calls then get 4099 until one registers
 * again, which makes a new session (possibly with a new handle). */
KIVOLIB_API uint32_t KIVOLIB_UnregisterApplication(ApplicationHandle handle);

/* KIVOLIB_GetCurrentApplicationHandle: the device's ApplicationId of the
 * session; no message is sent. */
KIVOLIB_API uint32_t KIVOLIB_GetCurrentApplicationHandle(ApplicationHandle handle, uint32_t* applicationId);

/* KIVOLIB_GetRegisteredApplications: *applicationCount is the capacity of
 * applicationIds on entry and the number written on success. */
KIVOLIB_API uint32_t KIVOLIB_GetRegisteredApplications(ApplicationHandle handle, uint32_t listSelector,
                                                       uint32_t* listValue, uint32_t* applicationCount,
                                                       uint32_t* applicationIds);

/* KIVOLIB_GetApplicationAttributes: fills the caller's two strings. */
KIVOLIB_API uint32_t KIVOLIB_GetApplicationAttributes(ApplicationHandle handle, uint32_t applicationId,
                                                      ApplicationAttributes* attributes);

/* KIVOLIB_GetApplicationAttributesUtf8: the two strings into the caller's
 * buffers of capacity1 and capacity2 bytes. */
KIVOLIB_API uint32_t KIVOLIB_GetApplicationAttributesUtf8(ApplicationHandle handle, uint32_t applicationId,
                                                          char* attribute1, uint32_t capacity1, char* attribute2,
                                                          uint32_t capacity2);

/* KIVOLIB_RemoveApplication: asks the device to remove the application and,
 * on success, ends the session. */
KIVOLIB_API uint32_t KIVOLIB_RemoveApplication(ApplicationHandle handle);

KIVOLIB_API uint32_t KIVOLIB_GetBytesAvailable(ApplicationHandle handle, uint32_t* bytesAvailable);

KIVOLIB_API uint32_t KIVOLIB_GetTimeoutValues(ApplicationHandle handle, uint32_t* timeoutValue1,
                                              uint32_t* timeoutValue2);

/* ---- Device ---- */

/* KIVOLIB_GetAPIVersion: storage protocol version of the device at url (null:
 * the local device). */
KIVOLIB_API uint32_t KIVOLIB_GetAPIVersion(const KIVOLIB_CHAR16* userName, const KIVOLIB_CHAR16* password,
                                           const char* url, ApiVersion* version);

KIVOLIB_API uint32_t KIVOLIB_GetAPIVersionUtf8(const char* userName, const char* password, const char* url,
                                               ApiVersion* version);

/* KIVOLIB_GetAPIVersionEx: as KIVOLIB_GetAPIVersion with transport options;
 * url is required (4106 without). */
KIVOLIB_API uint32_t KIVOLIB_GetAPIVersionEx(ApiVersion* version, const KIVOLIB_CHAR16* userName,
                                             const KIVOLIB_CHAR16* password, const char* url,
                                             const TransportOptions* options);

KIVOLIB_API uint32_t KIVOLIB_GetAPIVersionExUtf8(ApiVersion* version, const char* userName, const char* password,
                                                 const char* url, const TransportOptions* options);

/* KIVOLIB_GetHostUUID: the 16-byte host identifier (GUID memory layout). */
KIVOLIB_API uint32_t KIVOLIB_GetHostUUID(uint8_t* out);

/* ---- Blocks ---- */

KIVOLIB_API uint32_t KIVOLIB_AllocateBlock(ApplicationHandle handle, uint32_t allocationParameter1,
                                           uint32_t allocationParameter2, const CountedString* blockName,
                                           uint32_t* blockHandle);

KIVOLIB_API uint32_t KIVOLIB_AllocateBlockUtf8(ApplicationHandle handle, uint32_t allocationParameter1,
                                               uint32_t allocationParameter2, const char* blockName,
                                               uint32_t* blockHandle);

KIVOLIB_API uint32_t KIVOLIB_GetAllocatedBlocks(ApplicationHandle handle, uint32_t listSelector1,
                                                uint32_t listSelector2, uint32_t* listValue, uint32_t* blockCount,
                                                uint32_t* blockHandles);

/* KIVOLIB_GetBlockAttributes: attributes is the address of a variable holding
 * the address of the caller's record. The two words are written even when the
 * name then does not fit (4104). */
KIVOLIB_API uint32_t KIVOLIB_GetBlockAttributes(ApplicationHandle handle, uint32_t block, BlockAttributes** attributes);

/* KIVOLIB_GetBlockAttributesUtf8: the two words (written even when the name
 * then does not fit, 4104) and the name into the caller's buffer of capacity
 * bytes. attribute1 and attribute2 are required. */
KIVOLIB_API uint32_t KIVOLIB_GetBlockAttributesUtf8(ApplicationHandle handle, uint32_t block, uint32_t* attribute1,
                                                    uint32_t* attribute2, char* blockName, uint32_t capacity);

KIVOLIB_API uint32_t KIVOLIB_SetBlockName(ApplicationHandle handle, uint32_t block, const CountedString* blockName);

KIVOLIB_API uint32_t KIVOLIB_SetBlockNameUtf8(ApplicationHandle handle, uint32_t block, const char* blockName);

KIVOLIB_API uint32_t KIVOLIB_SetBlockVisibility(ApplicationHandle handle, uint32_t block, uint32_t visibility);

KIVOLIB_API uint32_t KIVOLIB_GetBlockWriteEraseLimit(ApplicationHandle handle, uint32_t block,
                                                     uint32_t* writeEraseLimit);

KIVOLIB_API uint32_t KIVOLIB_DeallocateBlock(ApplicationHandle handle, uint32_t block);

/* KIVOLIB_WriteBlock: writes size bytes in chunks. *bytesWritten is set to 0
 * on entry and counts the bytes of the chunks the device accepted, also after
 * a failure midway. */
KIVOLIB_API uint32_t KIVOLIB_WriteBlock(ApplicationHandle handle, uint32_t block, uint32_t offset, uint32_t size,
                                        uint32_t* bytesWritten, const void* data);

/* KIVOLIB_ReadBlock: reads up to size bytes in chunks; stops early when the
 * device has no more data. *bytesRead counts the bytes received, also after a
 * failure midway. */
KIVOLIB_API uint32_t KIVOLIB_ReadBlock(ApplicationHandle handle, uint32_t block, uint32_t offset, uint32_t size,
                                       uint32_t* bytesRead, void* readBuffer);

KIVOLIB_API uint32_t KIVOLIB_LockBlock(ApplicationHandle handle, uint32_t block);

KIVOLIB_API uint32_t KIVOLIB_UnlockBlock(ApplicationHandle handle, uint32_t block);

/* ---- Permission groups ---- */

KIVOLIB_API uint32_t KIVOLIB_AddPermissionsGroup(ApplicationHandle handle, uint32_t groupScope, uint32_t permissions,
                                                 const CountedString* groupName, uint32_t* groupHandle);

KIVOLIB_API uint32_t KIVOLIB_AddPermissionsGroupUtf8(ApplicationHandle handle, uint32_t groupScope,
                                                     uint32_t permissions, const char* groupName,
                                                     uint32_t* groupHandle);

/* KIVOLIB_GetPermissionsGroups: groupHandles is the address of a variable
 * holding the address of the caller's array. */
KIVOLIB_API uint32_t KIVOLIB_GetPermissionsGroups(ApplicationHandle handle, uint32_t groupScope,
                                                  uint32_t listSelector, uint32_t* listValue, uint32_t* groupCount,
                                                  uint32_t** groupHandles);

/* KIVOLIB_GetPermissionsGroupAttributes: attributes is the address of a
 * variable holding the address of the caller's record. */
KIVOLIB_API uint32_t KIVOLIB_GetPermissionsGroupAttributes(ApplicationHandle handle, uint32_t groupScope,
                                                           uint32_t group, GroupAttributes** attributes);

/* KIVOLIB_GetPermissionsGroupAttributesUtf8: the name into the caller's
 * buffer of capacity bytes, and the permissions (required). */
KIVOLIB_API uint32_t KIVOLIB_GetPermissionsGroupAttributesUtf8(ApplicationHandle handle, uint32_t groupScope,
                                                               uint32_t group, char* groupName, uint32_t capacity,
                                                               uint32_t* permissions);

KIVOLIB_API uint32_t KIVOLIB_SetPermissionsGroupName(ApplicationHandle handle, uint32_t groupScope, uint32_t group,
                                                     const CountedString* groupName);

KIVOLIB_API uint32_t KIVOLIB_SetPermissionsGroupNameUtf8(ApplicationHandle handle, uint32_t groupScope,
                                                         uint32_t group, const char* groupName);

KIVOLIB_API uint32_t KIVOLIB_SetPermissionsGroupPermissions(ApplicationHandle handle, uint32_t groupScope,
                                                            uint32_t group, uint32_t permissions);

KIVOLIB_API uint32_t KIVOLIB_RemovePermissionsGroup(ApplicationHandle handle, uint32_t groupScope, uint32_t group);

KIVOLIB_API uint32_t KIVOLIB_AddPermissionsGroupMembers(ApplicationHandle handle, uint32_t groupScope, uint32_t group,
                                                        uint32_t memberCount, const uint32_t* members);

KIVOLIB_API uint32_t KIVOLIB_GetPermissionsGroupMembers(ApplicationHandle handle, uint32_t groupScope, uint32_t group,
                                                        uint32_t listSelector, uint32_t* listValue,
                                                        uint32_t* memberCount, uint32_t* members);

KIVOLIB_API uint32_t KIVOLIB_RemovePermissionsGroupMembers(ApplicationHandle handle, uint32_t groupScope,
                                                           uint32_t group, uint32_t memberCount,
                                                           const uint32_t* members);

/* ---- Diagnostics ---- */

/* KIVOLIB_GetResultText: the name (for example "KIVOLIB_STATUS_NO_TARGET")
 * and a plain sentence of what a result code means and what to do. Works in
 * every state of the library. A code the library does not know (a device
 * status) gets the name "DEVICE_STATUS" and a general sentence. The strings
 * are static; either pointer may be null. Returns 0, or 4099 when both are
 * null. */
KIVOLIB_API uint32_t KIVOLIB_GetResultText(uint32_t code, const char** name, const char** text);

/* One exchange with a device, as the trace hook sees it. Never holds a
 * password, a key or digest input. */
typedef struct KIVOLIB_TraceRecord {
  uint32_t commandCode;  /* request code at message offset 4 */
  uint32_t requestSize;  /* bytes sent */
  uint32_t responseSize; /* bytes received (0 when none) */
  uint32_t result;       /* result code of the transaction */
  uint32_t deviceStatus; /* status field of the response, 0 when none */
  uint32_t networkError; /* transport detail of a failed remote exchange */
  uint32_t microseconds; /* time the exchange took */
  const char* road;      /* "http", "https" or "local" */
} KIVOLIB_TraceRecord;

typedef void (*KIVOLIB_TraceHook)(const KIVOLIB_TraceRecord* record, void* context);

/* KIVOLIB_SetTraceHook: calls hook after every exchange with a device, on the
 * thread that ran it (null turns tracing off, the default). Works in every
 * state of the library. Returns 0. The hook never runs while the library
 * holds a lock, so it may call the library, on any handle: an exchange made
 * under a session's lock is reported once the call that made it has released
 * that lock (a registration reports its exchanges as it returns). */
KIVOLIB_API uint32_t KIVOLIB_SetTraceHook(KIVOLIB_TraceHook hook, void* context);

#ifdef __cplusplus
}
#endif

#endif /* KIVOLIB_H */
