// A test extension for isapi-host. It reports what the host gives an
// extension, choosing what to do by the request header X-Mode:
//   vars (default)  GetServerVariable for each name in X-Vars (comma-separated),
//                   offering X-Buffer bytes (default 4096): one line per name,
//                   "NAME ok SIZE VALUE" or "NAME fail ERROR SIZE", newlines
//                   and backslashes of the value escaped
//   ecb             the control block's fixed members
//   body            cbTotalBytes and cbAvailable, then ReadClient in pieces of
//                   X-Piece bytes until the body ends; a report, a blank line
//                   and the whole body as received
//   raw             the byte values 0 to 255, X-Repeat times (default 4), in
//                   writes of varying sizes, with no HTTP header at all
//   pieces          a raw reply of X-Pieces writes of X-Size bytes each (byte i
//                   of the body is i % 251), noting on standard error where
//                   WriteClient failed, or that all went out
//   pending         returns HSE_STATUS_PENDING at once; a thread of its own
//                   answers X-Ms milliseconds later and then ends the session
//                   with HSE_REQ_DONE_WITH_SESSION (for a host that keeps the
//                   control block until then)
//   ssf             what ServerSupportFunction answers
//   header          the reply through a header call: status X-Status-Text
//                   (default "200 OK"), the headers "X-Reply: URL" and, unless
//                   X-No-Length, Content-Length; then the body "body of URL\n"
//                   (X-Short: one byte less; none for HEAD, 204 and 304 unless
//                   X-Force-Body); X-Status-Text "inject" puts a header line
//                   into the status; X-Call "old" uses
//                   HSE_REQ_SEND_RESPONSE_HEADER, else _EX with fKeepConn
//                   X-Keep (default 1); returns HSE_STATUS_SUCCESS_AND_KEEP_CONN
//                   unless X-Return is "success". A second call (X-Twice) and
//                   HSE_REQ_IS_KEEP_CONN are reported in X-Twice-Result and
//                   X-Is-Keep.
//   hold            waits X-Ms milliseconds, then answers
//   deep            uses 512 KiB of stack, as a deep call chain would
//   error           returns HSE_STATUS_ERROR, after writing X-Write if given
//   script          a reply given by the request: first each text of X-Log
//                   ("|" between texts) through HSE_APPEND_LOG_PARAMETER; then,
//                   with X-Head, a header call (_EX, fKeepConn, status
//                   X-Status-Text, default "200 OK") with the header text
//                   X-Head; then X-Body through WriteClient, in writes cut
//                   at the byte offsets of X-Cuts (comma-separated). X-Head
//                   and X-Body take \r, \n, \0, \t and \\ escapes. Returns
//                   HSE_STATUS_SUCCESS_AND_KEEP_CONN, or HSE_STATUS_ERROR for
//                   X-Return "error"
// X-Status, when given, is stored in dwHttpStatusCode. Every call is noted on
// standard error, as is TerminateExtension.
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

// A header's value through GetServerVariable, or fallback when absent.
static std::string Header(EXTENSION_CONTROL_BLOCK* ecb, const char* name, const char* fallback) {
  char value[4096];
  DWORD size = sizeof value;
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), value, &size)) return fallback;
  return value;
}

static void Write(EXTENSION_CONTROL_BLOCK* ecb, const void* bytes, size_t length) {
  DWORD size = static_cast<DWORD>(length);
  ecb->WriteClient(ecb->ConnID, const_cast<void*>(bytes), &size, 0);
}

static void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  Write(ecb, text.data(), text.size());
}

static const char kTextHead[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

static std::string Escaped(const char* value, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    if (value[i] == '\\') {
      out += "\\\\";
    } else if (value[i] == '\n') {
      out += "\\n";
    } else {
      out += value[i];
    }
  }
  return out;
}

static void ReportVariables(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string names = Header(ecb, "HTTP_X_VARS", "");
  const DWORD offered = static_cast<DWORD>(atol(Header(ecb, "HTTP_X_BUFFER", "4096").c_str()));
  std::string report = kTextHead;
  std::vector<char> buffer(offered + 1);
  size_t start = 0;
  while (start <= names.size() && !names.empty()) {
    const size_t comma = names.find(',', start);
    const std::string name =
        names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    DWORD size = offered;
    SetLastError(0);
    const BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name.c_str()),
                                           offered > 0 ? buffer.data() : nullptr, &size);
    char line[64];
    if (ok) {
      snprintf(line, sizeof line, " ok %u ", size);
      report += name + line + Escaped(buffer.data(), strnlen(buffer.data(), offered)) + "\n";
    } else {
      snprintf(line, sizeof line, " fail %u %u\n", GetLastError(), size);
      report += name + line;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Write(ecb, report);
}

static void ReportControlBlock(EXTENSION_CONTROL_BLOCK* ecb) {
  char text[8192];
  snprintf(text, sizeof text,
           "%scbSize=%u\ndwVersion=%08x\nmethod=%s\nquery=%s\npathInfo=%s\npathTranslated=%s\n"
           "contentType=%s\ntotal=%u\navailable=%u\nstatus=%u\n",
           kTextHead, ecb->cbSize, ecb->dwVersion, ecb->lpszMethod, ecb->lpszQueryString,
           ecb->lpszPathInfo, ecb->lpszPathTranslated, ecb->lpszContentType, ecb->cbTotalBytes,
           ecb->cbAvailable, ecb->dwHttpStatusCode);
  Write(ecb, text, strlen(text));
}

static void ReportBody(EXTENSION_CONTROL_BLOCK* ecb) {
  const DWORD piece = static_cast<DWORD>(atol(Header(ecb, "HTTP_X_PIECE", "7000").c_str()));
  std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  std::vector<char> buffer(piece > 0 ? piece : 1);
  int reads = 0;
  DWORD last = 0;
  BOOL ok = TRUE;
  DWORD error = 0;
  // Bounded: a body ends, or the client goes, long before this many reads.
  while (reads < 1000000) {
    if (ecb->cbTotalBytes != 0xFFFFFFFFu && body.size() >= ecb->cbTotalBytes) break;
    DWORD size = piece;
    ok = ecb->ReadClient(ecb->ConnID, buffer.data(), &size);
    ++reads;
    last = size;
    if (!ok) {
      error = GetLastError();
      break;
    }
    if (size == 0) break;
    body.append(buffer.data(), size);
  }
  // One more read once the body is complete: nothing is left.
  DWORD after = piece;
  const BOOL afterOk = ok ? ecb->ReadClient(ecb->ConnID, buffer.data(), &after) : FALSE;
  char report[512];
  snprintf(report, sizeof report,
           "total=%u\navailable=%u\nreads=%d\nlast=%u\nok=%d\nerror=%u\nafter=%u\nafterOk=%d\n"
           "received=%zu\n\n",
           ecb->cbTotalBytes, ecb->cbAvailable, reads, last, ok, error, after, afterOk,
           body.size());
  Write(ecb, std::string(kTextHead) + report);
  Write(ecb, body);
}

static void WriteRawBytes(EXTENSION_CONTROL_BLOCK* ecb) {
  const long repeat = atol(Header(ecb, "HTTP_X_REPEAT", "4").c_str());
  std::string bytes;
  for (long r = 0; r < repeat; ++r) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  static const size_t kSizes[] = {1, 7, 100, 1000};
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t n = std::min(kSizes[i % 4], bytes.size() - at);
    Write(ecb, bytes.data() + at, n);
    at += n;
  }
}

static void WritePieces(EXTENSION_CONTROL_BLOCK* ecb) {
  const long pieces = atol(Header(ecb, "HTTP_X_PIECES", "1").c_str());
  const size_t size = static_cast<size_t>(atol(Header(ecb, "HTTP_X_SIZE", "1000").c_str()));
  Write(ecb, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
  std::string piece(size, '\0');
  size_t at = 0;
  for (long i = 0; i < pieces; ++i) {
    for (size_t j = 0; j < size; ++j) piece[j] = static_cast<char>((at + j) % 251);
    at += size;
    DWORD length = static_cast<DWORD>(size);
    if (!ecb->WriteClient(ecb->ConnID, piece.data(), &length, 0)) {
      fprintf(stderr, "echo-module: pieces stopped at %ld of %ld, error %u\n", i, pieces,
              GetLastError());
      return;
    }
  }
  fprintf(stderr, "echo-module: pieces done %ld\n", pieces);
}

// Touches every page of a 512 KiB frame; a smaller stack faults.
static __attribute__((noinline)) int UseStack() {
  volatile char frame[512 * 1024];
  for (size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<char>(i);
  return frame[sizeof frame - 4096];
}

static DWORD SendThroughHeaderCall(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string url = Header(ecb, "URL", "?");
  std::string body = "body of " + url + "\n";
  BOOL persistent = FALSE;
  DWORD size = sizeof persistent;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IS_KEEP_CONN, &persistent, &size, nullptr);
  std::string headers = "X-Reply: " + url + "\r\nX-Is-Keep: " + std::to_string(persistent) +
                        "\r\n";
  if (Header(ecb, "HTTP_X_NO_LENGTH", "").empty()) {
    headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  headers += "\r\n";
  std::string status = Header(ecb, "HTTP_X_STATUS_TEXT", "200 OK");
  if (status == "inject") status = "200 OK\r\nX-Injected: 1";
  BOOL sent;
  DWORD error = 0;
  const bool twice = !Header(ecb, "HTTP_X_TWICE", "").empty();
  if (Header(ecb, "HTTP_X_CALL", "ex") == "old") {
    sent = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                      const_cast<char*>(status.c_str()), nullptr,
                                      reinterpret_cast<LPDWORD>(const_cast<char*>(headers.c_str())));
    error = GetLastError();
  } else {
    HSE_SEND_HEADER_EX_INFO info;
    info.pszStatus = status.c_str();
    info.cchStatus = static_cast<DWORD>(status.size());
    info.pszHeader = headers.c_str();
    info.cchHeader = static_cast<DWORD>(headers.size());
    info.fKeepConn = Header(ecb, "HTTP_X_KEEP", "1") == "1";
    sent = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info,
                                      nullptr, nullptr);
    error = GetLastError();
    if (twice) {
      SetLastError(0);
      const BOOL again = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX,
                                                    &info, nullptr, nullptr);
      body = "again=" + std::to_string(again) + " error=" + std::to_string(GetLastError()) + "\n";
    }
  }
  if (!sent) {
    Write(ecb, std::string(kTextHead) + "refused error=" + std::to_string(error) + "\n");
    return HSE_STATUS_SUCCESS;
  }
  if (!Header(ecb, "HTTP_X_SHORT", "").empty()) body.pop_back();
  const bool bodiless = strcmp(ecb->lpszMethod, "HEAD") == 0 || status.compare(0, 3, "204") == 0 ||
                        status.compare(0, 3, "304") == 0;
  if (!bodiless || !Header(ecb, "HTTP_X_FORCE_BODY", "").empty()) Write(ecb, body);
  return Header(ecb, "HTTP_X_RETURN", "keep") == "success" ? HSE_STATUS_SUCCESS
                                                           : HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

#ifndef HSE_APPEND_LOG_PARAMETER
#define HSE_APPEND_LOG_PARAMETER 1003
#endif

// A header value with \r, \n, \0, \t and \\ read as the bytes they name.
static std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == '0' ? '\0' : c == 't' ? '\t' : c;
  }
  return out;
}

static DWORD ReplyByScript(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string logs = Header(ecb, "HTTP_X_LOG", "");
  for (size_t start = 0; !logs.empty() && start <= logs.size();) {
    const size_t bar = std::min(logs.find('|', start), logs.size());
    std::string text = Unescaped(logs.substr(start, bar - start));
    ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER, &text[0], nullptr,
                               nullptr);
    start = bar + 1;
  }
  const std::string head = Header(ecb, "HTTP_X_HEAD", "");
  if (!head.empty()) {
    const std::string status = Header(ecb, "HTTP_X_STATUS_TEXT", "200 OK");
    const std::string text = Unescaped(head);
    HSE_SEND_HEADER_EX_INFO info;
    info.pszStatus = status.c_str();
    info.cchStatus = static_cast<DWORD>(status.size());
    info.pszHeader = text.c_str();
    info.cchHeader = static_cast<DWORD>(text.size());
    info.fKeepConn = TRUE;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr,
                               nullptr);
  }
  const std::string body = Unescaped(Header(ecb, "HTTP_X_BODY", ""));
  const std::string cuts = Header(ecb, "HTTP_X_CUTS", "");
  size_t at = 0;
  for (size_t start = 0; !cuts.empty() && start <= cuts.size();) {
    const size_t comma = std::min(cuts.find(',', start), cuts.size());
    const size_t cut = std::min(static_cast<size_t>(atol(cuts.substr(start, comma - start).c_str())),
                                body.size());
    if (cut > at) Write(ecb, body.data() + at, cut - at);
    at = std::max(at, cut);
    start = comma + 1;
  }
  if (at < body.size()) Write(ecb, body.data() + at, body.size() - at);
  return Header(ecb, "HTTP_X_RETURN", "keep") == "error" ? HSE_STATUS_ERROR
                                                          : HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  if (getenv("ECHO_MODULE_REFUSE") != nullptr) return FALSE;
  version->dwExtensionVersion = (4u << 16) | 2u;
  strcpy(version->lpszExtensionDesc, "isapi-host echo test module");
  return TRUE;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  fprintf(stderr, "echo-module: HttpExtensionProc %s\n", Header(ecb, "URL", "?").c_str());
  const std::string status = Header(ecb, "HTTP_X_STATUS", "");
  if (!status.empty()) ecb->dwHttpStatusCode = static_cast<DWORD>(atol(status.c_str()));
  const std::string mode = Header(ecb, "HTTP_X_MODE", "vars");
  if (mode == "vars") {
    ReportVariables(ecb);
  } else if (mode == "ecb") {
    ReportControlBlock(ecb);
  } else if (mode == "body") {
    ReportBody(ecb);
  } else if (mode == "raw") {
    WriteRawBytes(ecb);
  } else if (mode == "pending") {
    const long ms = atol(Header(ecb, "HTTP_X_MS", "0").c_str());
    std::thread([ecb, ms]() {
      usleep(static_cast<useconds_t>(ms * 1000));
      Write(ecb, std::string(kTextHead) + "finished later\n");
      DWORD status = HSE_STATUS_SUCCESS;
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
    }).detach();
    return HSE_STATUS_PENDING;
  } else if (mode == "pieces") {
    WritePieces(ecb);
  } else if (mode == "ssf") {
    DWORD size = 0;
    SetLastError(0);
    const BOOL ok = ecb->ServerSupportFunction(ecb->ConnID, 1, nullptr, &size, nullptr);
    Write(ecb, std::string(kTextHead) + "ssf=" + std::to_string(ok) +
                   " error=" + std::to_string(GetLastError()) + "\n");
  } else if (mode == "header") {
    return SendThroughHeaderCall(ecb);
  } else if (mode == "hold") {
    usleep(static_cast<useconds_t>(atol(Header(ecb, "HTTP_X_MS", "0").c_str()) * 1000));
    Write(ecb, std::string(kTextHead) + "held\n");
  } else if (mode == "deep") {
    UseStack();
    Write(ecb, std::string(kTextHead) + "deep\n");
  } else if (mode == "script") {
    return ReplyByScript(ecb);
  } else if (mode == "error") {
    Write(ecb, Header(ecb, "HTTP_X_WRITE", ""));
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_SUCCESS;
}

EXPORT BOOL TerminateExtension(DWORD flags) {
  fprintf(stderr, "echo-module: TerminateExtension %u\n", flags);
  return TRUE;
}
