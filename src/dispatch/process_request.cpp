// The per-request dispatcher: opens the request log, picks the mode from
// PATH_INFO, applies the path lists, and answers with the target's reply or
// one of the gateway's own pages. Returns the status of the reply sent.
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "dispatch/info_page.h"
#include "dispatch/path_list.h"
#include "dispatch/reply_relay.h"
#include "forward/reply_framing.h"
#include "log/request_log.h"
#include "platform/platform.h"
#include "request/forward_request.h"

namespace {

const char GoodTargetPage[] =
    "<HTML><HEAD><TITLE>Target (backend) test</TITLE><HEAD><BODY><B>Good:</B> target server "
    "reached.</BODY></HTML>";
const char BadTargetPage[] =
    "<HTML><HEAD><TITLE>Target (backend) test</TITLE><HEAD><BODY><B>Bad:</B> target server not "
    "reached.</BODY></HTML>";

RequestMode ModeOfPath(const char* path) {
  if (path == nullptr) return ModeForward;
  if (strcmp(path, "/~~echo") == 0) return ModeEcho;
  if (strcmp(path, "/~~info") == 0) return ModeInfo;
  if (strcmp(path, "/~~target") == 0) return ModeTargetTest;
  return ModeForward;
}

// Whether the composed request asks the target for "/". When PATH_INFO came
// back as none, the lists judged "/"; a fetch that failed (for want of
// memory, say) and then worked when the request was composed must not send
// the target a path the lists never saw.
bool ComposedForRoot(const char* composed, int32_t length) {
  const char* space = static_cast<const char*>(memchr(composed, ' ', static_cast<size_t>(length)));
  return space != nullptr && composed + length - space >= 3 && space[1] == '/' &&
         (space[2] == ' ' || space[2] == '?');
}

// Whether text is a loopback address: 127.0.0.0/8, ::1, or 127.x.x.x
// mapped into IPv6.
bool IsLoopbackAddress(const char* text) {
  if (text == nullptr) return false;
  if (strcmp(text, "::1") == 0) return true;
  if (StartsWithNoCase(text, "::ffff:", 7)) text += 7;
  return strncmp(text, "127.", 4) == 0;
}

// Whether the diagnostic paths are the module's own for this request.
bool DiagnosticsAnswered(ForwardRequest* request) {
  switch (request->Settings->Diagnostics) {
    case DiagnosticsOff:
      return false;
    case DiagnosticsLocal: {
      char* client = request->GetVariable("REMOTE_ADDR");
      const bool local = IsLoopbackAddress(client);
      request->FreeVariable(client);
      return local;
    }
    default:
      return true;
  }
}

}  // namespace

// Runs the request and then releases what it holds. No exception leaves it:
// a failure that throws (memory that runs out inside a std::string or a
// std::vector) ends the request with the 500 page, or, once part of a reply
// has gone out, with a cut connection.
int32_t ForwardRequest::ProcessRequest(const char* versionText) {
  char* composed = nullptr;
  char* reply = nullptr;
  int32_t result;
  try {
    result = Dispatch(versionText, &composed, &reply);
  } catch (...) {
    result = EndFailedRequest();
  }
  CloseTargetConnection();
  free(composed);
  free(reply);
  if (Settings->LogFile != nullptr) {
    PlatformLogClose(Settings->LogFile);
    Settings->LogFile = nullptr;
  }
  return result;
}

int32_t ForwardRequest::EndFailedRequest() {
  if (Settings->LogFile != nullptr) LogEvent("Internal error", Settings->LogFile);
  if (!ReplyStarted) {
    try {
      SendHtmlPage("500 Internal Error", "<H2>CGI Error</H2>");
      return 500;
    } catch (...) {
    }
  }
  EndOfConnection = ConnectionAbort;
  return 500;
}

// The request's way from the mode to the reply. The composed request and
// the reply stay in *composedHeld and *replyHeld for the caller to release.
int32_t ForwardRequest::Dispatch(const char* versionText, char** composedHeld,
                                 char** replyHeld) {
  int32_t requestStatus = 200;
  int32_t targetStatus = 0;
  int32_t result = 200;
  RequestMode mode = ModeForward;
  char*& composed = *composedHeld;
  int32_t composedLength = 0;
  char*& reply = *replyHeld;
  int32_t replyLength = 0;
  ExchangeOutcome exchanged = ExchangeFailed;

  if (Settings->Log != 0) {
    Settings->LogFile = PlatformLogOpen(Settings->LogPath);
    if (Settings->LogFile != nullptr) LogBanner(Settings->LogFile);
  }

  char* path = GetVariable("PATH_INFO");
  const bool judgedAsRoot = path == nullptr &&
                            (Settings->Allowed[0] != '\0' || Settings->Forbidden[0] != '\0');
  mode = ModeOfPath(path);
  if (mode != ModeForward && !DiagnosticsAnswered(this)) mode = ModeForward;
  if (!SettingsUsable(Settings) && mode != ModeInfo) {
    // Without the settings the administrator wrote, the lists are unknown:
    // nothing is forwarded, and the information page tells why.
    mode = ModeForward;
    requestStatus = 500;
  } else if (mode == ModeForward &&
      PathRefusedByLists(path != nullptr ? path : "/", Settings->Allowed, Settings->Forbidden)) {
    requestStatus = 403;
  }
  FreeVariable(path);

  if (mode == ModeEcho) {
    composed = BuildTargetRequest(ModeEcho, &composedLength);
    const bool built = composed != nullptr && composedLength != 0;
    SendTextPage(built ? "200 OK" : "500 Internal Error", composed != nullptr ? composed : "Test failed");
    result = built ? 200 : 500;
  } else if (mode == ModeInfo) {
    SendInformationPage(this, versionText);
    result = 200;
  } else {
    if (requestStatus == 200) {
      ComposeFault fault = ComposeOk;
      composed = BuildTargetRequest(mode, &composedLength, &fault);
      if (composed == nullptr || composedLength == 0) {
        requestStatus = fault == ComposeBodyTooLarge ? 413 : 500;
      } else if (mode == ModeForward && judgedAsRoot &&
                 !ComposedForRoot(composed, composedLength)) {
        requestStatus = 500;
      }
    }
    if (requestStatus == 200) {
      // Only a forwarded request's reply may go to the client as it arrives.
      reply = ExchangeWithTarget(composed, composedLength, &replyLength, &targetStatus, &exchanged,
                                 mode == ModeForward);
      if (exchanged == ExchangeFailed || (exchanged == ExchangeHeld && replyLength == 0)) {
        requestStatus = 500;
      }
      if (mode == ModeTargetTest) {
        requestStatus = 200;
        targetStatus = 200;
        free(reply);
        reply = nullptr;
        if (exchanged == ExchangeHeld || exchanged == ExchangeUnheld) {
          SendHtmlPage("200 OK", GoodTargetPage);
        } else {
          SendHtmlPage("200 OK", BadTargetPage);
        }
      }
    }

    if (requestStatus == 200 && mode == ModeForward && exchanged == ExchangeHeld) {
      ReplyHeader header;
      ScanReplyHeader(reply, static_cast<size_t>(replyLength), &header);
      if (RelayReply(this, reply, static_cast<int32_t>(header.Length), replyLength) ==
          HeadUnparseable) {
        if (Settings->LogFile != nullptr) LogEvent("Network error", Settings->LogFile);
        requestStatus = 500;
      }
    }
    if (requestStatus == 200) {
      // A relayed reply that was cut short has logged why; the client
      // connection ends in error (EndOfConnection).
      if (Settings->LogFile != nullptr && exchanged != ExchangeCut) {
        fputs(LogClosingLine, Settings->LogFile);
      }
      result = targetStatus;
    } else if (requestStatus == 403) {
      SendHtmlPage("403 Forbidden", "<H2>Forbidden</H2>");
      result = 403;
    } else if (requestStatus == 413) {
      SendHtmlPage("413 Request Entity Too Large", "<H2>Request Entity Too Large</H2>");
      result = 413;
    } else {
      SendHtmlPage("500 Internal Error", "<H2>CGI Error</H2>");
      result = requestStatus;
    }
  }
  return result;
}
