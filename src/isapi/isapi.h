// ISAPI extension declarations.
//
// On Windows these come from the platform's own headers. Elsewhere the
// project declares them itself, with the members in the order of the Windows
// declarations, so that a module and a host built on Linux agree on the
// layout (on x86_64 the offsets equal Win64's: DWORD is 32 bits, HCONN a
// pointer).
//
// The thread's last error: IIS reports why GetServerVariable failed through
// GetLastError. Without Windows, the last error travels in the thread's errno,
// which the host and every module in the process share through the C library:
// a host sets it with SetLastError right before it returns FALSE, and the
// module reads it with GetLastError right after the call.
#ifndef DRALIN_ISAPI_ISAPI_H
#define DRALIN_ISAPI_ISAPI_H

#if defined(_WIN32)

#include <windows.h>
#include <httpext.h>

#else

#ifdef __cplusplus
#include <cerrno>
#include <cstdint>
#else
#include <errno.h>
#include <stdint.h>
#endif

typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef int BOOL;
typedef char CHAR;
typedef char* LPSTR;
typedef unsigned char BYTE;
typedef BYTE* LPBYTE;
typedef void* LPVOID;
typedef void* HCONN;

#define WINAPI
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_NO_DATA 232u
#define ERROR_INVALID_INDEX 1413u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NETNAME_DELETED 64u

#define HSE_VERSION_MAJOR 4
#define HSE_VERSION_MINOR 0
#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256

#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

#define HSE_REQ_SEND_RESPONSE_HEADER 3
#define HSE_REQ_DONE_WITH_SESSION 4
#define HSE_REQ_SEND_RESPONSE_HEADER_EX 1016
#define HSE_REQ_IS_KEEP_CONN 1008
#define HSE_APPEND_LOG_PARAMETER 1003

#define HSE_TERM_ADVISORY_UNLOAD 0x00000001
#define HSE_TERM_MUST_UNLOAD 0x00000002

typedef struct _HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO, *LPHSE_VERSION_INFO;

typedef struct _EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;
  DWORD dwVersion;
  HCONN ConnID;
  DWORD dwHttpStatusCode;
  CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes;
  DWORD cbAvailable;
  LPBYTE lpbData;
  LPSTR lpszContentType;
  BOOL(WINAPI* GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                  LPDWORD lpdwSize);
  BOOL(WINAPI* WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  BOOL(WINAPI* ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL(WINAPI* ServerSupportFunction)(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                      LPDWORD lpdwSize, LPDWORD lpdwDataType);
} EXTENSION_CONTROL_BLOCK, *LPEXTENSION_CONTROL_BLOCK;

typedef const char* LPCSTR;

// The header call's record: the status text ("200 OK") and the header lines
// ending in a blank line, their lengths, and whether to keep the connection.
typedef struct _HSE_SEND_HEADER_EX_INFO {
  LPCSTR pszStatus;
  LPCSTR pszHeader;
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
} HSE_SEND_HEADER_EX_INFO, *LPHSE_SEND_HEADER_EX_INFO;

typedef BOOL(WINAPI* PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD(WINAPI* PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL(WINAPI* PFN_TERMINATEEXTENSION)(DWORD dwFlags);

// The thread's last error, carried in errno (see the note at the top).
// The header also serves hosts written in C.
static inline DWORD GetLastError(void) { return (DWORD)errno; }
static inline void SetLastError(DWORD code) { errno = (int)code; }

#endif

#endif
