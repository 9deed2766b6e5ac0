// The per-request dispatcher: opens the request log, picks the mode from
// PATH_INFO, applies the path lists, and answers with one function per mode:
// the three diagnostic pages, the forward, and the refusal. Returns the
// status of the reply sent.
#include "dispatch/process_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/text.h"
#include "dispatch/info_page.h"
#include "dispatch/path_list.h"
#include "dispatch/request_reports.h"
#include "forward/build_target_request.h"
#include "forward/exchange.h"
#include "forward/exchange_async.h"
#include "forward/reply_relay.h"
#include "log/request_log.h"
#include "platform/platform.h"

namespace {

const char GoodTargetPage[] =
    "<HTML><HEAD><TITLE>Target (backend) test</TITLE><HEAD><BODY><B>Good:</B> target server "
    "reached.";
const char BadTargetPage[] =
    "<HTML><HEAD><TITLE>Target (backend) test</TITLE><HEAD><BODY><B>Bad:</B> target server not "
    "reached.";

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

// A composed request, freed when its answer is done, also when the answer
// throws.
struct FreeBlock {
  void operator()(char* block) const { free(block); }
};
using ComposedRequest = std::unique_ptr<char, FreeBlock>;

// What the exchange produced, given back in the same way.
struct HeldExchange {
  ExchangeResult Result;
  ~HeldExchange() { ReleaseExchange(&Result); }
};

void LogEventIfOpen(ForwardRequest* request, const char* text) {
  if (request->Log != nullptr) LogEvent(text, request->Log);
}

// The refusal: the page of status (403, 413, 503, or 500 for anything
// else). Returns status.
int32_t AnswerRefusal(ForwardRequest* request, int32_t status) {
  if (status == 403) {
    request->SendHtmlPage("403 Forbidden", "<H2>Forbidden</H2>");
  } else if (status == 503) {
    request->SendHtmlPage("503 Service Unavailable",
                          "<H2>Service Unavailable</H2><P>The gateway's settings cannot be read."
                          "</P>");
  } else if (status == 413) {
    request->SendHtmlPage("413 Request Entity Too Large", "<H2>Request Entity Too Large</H2>");
  } else {
    request->SendHtmlPage("500 Internal Error", "<H2>CGI Error</H2>");
  }
  return status;
}

// The refusal for a request that composed nothing, told to the web
// server's log.
int32_t RefuseFault(ForwardRequest* request, ComposeFault fault) {
  static const char* const Causes[] = {"Request not composed", "Method refused",
                                       "Internal error", "Body too large", "Body cut short"};
  ReportFailure(request, Causes[fault >= 0 && fault <= ComposeBodyCutShort ? fault : 0]);
  return AnswerRefusal(request, fault == ComposeBodyTooLarge ? 413 : 500);
}

// A request answered as the target answered it closes its log block.
void LogReplySent(ForwardRequest* request) {
  if (request->Log != nullptr) fputs(LogClosingLine, request->Log);
}

// "/~~echo": the request the target would get, as text.
int32_t AnswerEcho(ForwardRequest* request) {
  int32_t length = 0;
  const ComposedRequest composed(BuildTargetRequest(request, ModeEcho, &length));
  const bool built = composed != nullptr && length != 0;
  request->SendTextPage(built ? "200 OK" : "500 Internal Error",
                        composed != nullptr ? composed.get() : "Test failed");
  return built ? 200 : 500;
}

// "/~~info": the module, its web server and the settings in effect.
int32_t AnswerInformation(ForwardRequest* request, const char* versionText) {
  SendInformationPage(request, versionText);
  return 200;
}

// Whether the composed request brings back a reply from the request's
// target, which is never relayed.
bool TargetReached(ForwardRequest* request, const char* composed, int32_t length) {
  const HeldExchange exchange{ExchangeWithTarget(request, composed, length, false)};
  const ExchangeOutcome outcome = exchange.Result.Outcome;
  return outcome == ExchangeHeld || outcome == ExchangeUnheld;
}

// With several targets: each tried on its own, and a line for each.
void TestEachTarget(ForwardRequest* request, const char* composed, int32_t length) {
  const ForwardSettings* const settings = request->Settings;
  std::string page = "<HTML><HEAD><TITLE>Target (backend) test</TITLE><HEAD><BODY>";
  ForwardSettings one = *settings;
  for (int32_t i = 0; i < settings->TargetCount; ++i) {
    const TargetEntry& target = settings->Targets[i];
    one.TargetCount = 1;
    one.Targets[0] = target;
    CopyText(one.TargetServer, SettingsTextSize, target.Name);
    one.TargetAddress = target.Address;
    one.TargetPort = target.Port;
    // Each checked against its own name, unless one is given for all.
    if (!settings->TargetTlsNameGiven) {
      CopyText(one.TargetTlsName, SettingsTextSize, target.Written);
    }
    request->FailureCause[0] = '\0';
    request->Settings = &one;
    bool reached = false;
    try {
      reached = TargetReached(request, composed, length);
    } catch (...) {
      request->Settings = settings;
      throw;
    }
    request->Settings = settings;
    char line[TargetNameSize + 32];
    FormatHostPort(target.Name, target.Port, line, sizeof line);
    page.append(reached ? "<B>Good:</B> " : "<B>Bad:</B> ");
    AppendHtmlEscaped(&page, line);
    page.append(reached ? " reached." : " not reached");
    if (!reached && request->FailureCause[0] != '\0') {
      page.append(": ");
      AppendHtmlEscaped(&page, request->FailureCause);
    }
    page.append("<BR>\r\n");
  }
  request->FailureCause[0] = '\0';
  page.append("</BODY></HTML>");
  request->SendHtmlPage("200 OK", page.c_str());
}

// "/~~target": whether "GET /" brings back a reply from the target (from
// each target, when there are several).
int32_t AnswerTargetTest(ForwardRequest* request) {
  ComposeFault fault = ComposeOk;
  int32_t length = 0;
  const ComposedRequest composed(BuildTargetRequest(request, ModeTargetTest, &length, &fault));
  if (composed == nullptr || length == 0) return RefuseFault(request, fault);
  if (request->Settings->TargetCount > 1) {
    TestEachTarget(request, composed.get(), length);
  } else {
    const bool reached = TargetReached(request, composed.get(), length);
    std::string page(reached ? GoodTargetPage : BadTargetPage);
    if (request->Settings->TargetTls != 0) AppendTlsHandshake(&page, request->Settings);
    page.append("</BODY></HTML>");
    request->SendHtmlPage("200 OK", page.c_str());
  }
  LogReplySent(request);
  return 200;
}

// A failed exchange, or one that brought no reply, ends with the 500 page.
bool ExchangeBroughtNothing(const ExchangeResult& result) {
  return result.Outcome == ExchangeFailed ||
         (result.Outcome == ExchangeHeld && result.ReplyLength == 0);
}

int32_t RefuseReply(ForwardRequest* request) {
  ReportFailure(request, "Reply refused");
  return AnswerRefusal(request, 500);
}

// A held reply whose head the relay cannot parse: nothing has gone out yet,
// so the page takes its place.
int32_t RefuseUnparseableHead(ForwardRequest* request) {
  LogEventIfOpen(request, "Network error");
  NoteFailure(request, "Network error");
  return RefuseReply(request);
}

// The end of a reply relayed: a relayed reply that was cut short has logged
// why, and the client connection ends in error (EndOfConnection).
int32_t EndOfRelay(ForwardRequest* request, const ExchangeResult& result) {
  if (result.Outcome != ExchangeCut) {
    LogReplySent(request);
  } else {
    ReportFailure(request, "Reply cut short");
  }
  return result.Status;
}

// The forward on the request's event loop: the exchange, then the held
// reply relayed with an asynchronous write, then the end of the session.
struct AsyncForward {
  ForwardRequest* Request;
  char* Composed;
  ExchangeResult Result;
  int32_t Status;
};

void EndAsyncForward(AsyncForward* forward) {
  ForwardRequest* const request = forward->Request;
  try {
    CloseRequestLog(request);
  } catch (...) {
    if (request->Log != nullptr) PlatformLogClose(request->Log);
    request->Log = nullptr;
  }
  ReleaseExchange(&forward->Result);
  free(forward->Composed);
  request->EndSession(forward->Status, request->EndOfConnection);
  delete request;
  delete forward;
}

int32_t EndFailedRequest(ForwardRequest* request);

void HeldReplyWritten(void* context, int64_t result) {
  AsyncForward* const forward = static_cast<AsyncForward*>(context);
  ForwardRequest* const request = forward->Request;
  const ExchangeResult& exchanged = forward->Result;
  try {
    const bool headers = request->Settings->Relay == RelayHeaders;
    const int64_t expected = exchanged.ReplyLength - (headers ? exchanged.HeadLength : 0);
    // A body cut short must not leave a kept connection waiting for the rest.
    if (result != expected && headers) request->EndOfConnection = ConnectionAbort;
    forward->Status = EndOfRelay(request, exchanged);
  } catch (...) {
    forward->Status = EndFailedRequest(request);
  }
  EndAsyncForward(forward);
}

// Starts the write of a held reply: with Relay=Raw all of it, with
// Relay=Headers the head through the header call and then the body. Returns
// whether a write is under way (its completion ends the request).
bool RelayHeldReplyAsync(AsyncForward* forward) {
  ForwardRequest* const request = forward->Request;
  const ExchangeResult& exchanged = forward->Result;
  int32_t offset = 0;
  if (request->Settings->Relay == RelayHeaders) {
    const HeadOutcome head = WriteReplyHead(request, exchanged.Reply, exchanged.HeadLength);
    if (head == HeadUnparseable) {
      forward->Status = RefuseUnparseableHead(request);
      return false;
    }
    if (head != HeadWritten || exchanged.ReplyLength <= exchanged.HeadLength) {
      forward->Status = EndOfRelay(request, exchanged);
      return false;
    }
    offset = exchanged.HeadLength;
  }
  request->ReplyStarted = true;
  if (request->WriteAsync(exchanged.Reply + offset, exchanged.ReplyLength - offset,
                          HeldReplyWritten, forward)) {
    return true;
  }
  if (offset != 0) request->EndOfConnection = ConnectionAbort;
  forward->Status = EndOfRelay(request, exchanged);
  return false;
}

void Exchanged(void* context, ExchangeResult* result) {
  AsyncForward* const forward = static_cast<AsyncForward*>(context);
  ForwardRequest* const request = forward->Request;
  forward->Result = *result;
  try {
    const ExchangeResult& exchanged = forward->Result;
    if (ExchangeBroughtNothing(exchanged)) {
      forward->Status = RefuseReply(request);
    } else if (exchanged.Outcome == ExchangeHeld) {
      if (RelayHeldReplyAsync(forward)) return;
    } else {
      forward->Status = EndOfRelay(request, exchanged);
    }
  } catch (...) {
    forward->Status = EndFailedRequest(request);
  }
  EndAsyncForward(forward);
}

// Hands the composed request to the exchange on the loop; false, with
// nothing started and composed still the caller's, when it cannot start.
bool ForwardAsync(ForwardRequest* request, ComposedRequest* composed, int32_t length,
                  int64_t bodyLength) {
  AsyncForward* const forward = new (std::nothrow) AsyncForward{request, composed->get(), {}, 0};
  if (forward == nullptr) return false;
  forward->Result.Connection = PlatformInvalidSocket;
  if (!StartExchangeAsync(request, composed->get(), length, bodyLength, Exchanged, forward)) {
    delete forward;
    return false;
  }
  composed->release();
  return true;
}

// The forward: the request composed for the target (its body, when it has
// a length, sent after the head as it arrives), exchanged, and the target's
// reply relayed to the client, unless it was relayed as it arrived.
// judgedAsRoot: the lists judged "/" for a request without PATH_INFO.
int32_t AnswerForward(ForwardRequest* request, bool judgedAsRoot) {
  ComposeFault fault = ComposeOk;
  int32_t length = 0;
  int64_t bodyLength = 0;
  ComposedRequest composed(BuildTargetRequest(request, ModeForward, &length, &fault, &bodyLength));
  if (composed == nullptr || length == 0) return RefuseFault(request, fault);
  if (judgedAsRoot && !ComposedForRoot(composed.get(), length)) {
    ReportFailure(request, "Path not judged");
    return AnswerRefusal(request, 500);
  }
  if (request->StartAsync() && ForwardAsync(request, &composed, length, bodyLength)) {
    return RequestPending;
  }

  const HeldExchange exchange{ExchangeWithTarget(request, composed.get(), length, true, bodyLength)};
  const ExchangeResult& result = exchange.Result;
  if (ExchangeBroughtNothing(result)) return RefuseReply(request);
  if (result.Outcome == ExchangeHeld &&
      RelayReply(request, result.Reply, result.HeadLength, result.ReplyLength) ==
          HeadUnparseable) {
    return RefuseUnparseableHead(request);
  }
  return EndOfRelay(request, result);
}

// The request's way from its path to the answer of its mode.
int32_t Dispatch(ForwardRequest* request, const char* versionText) {
  const ForwardSettings* const settings = request->Settings;
  OpenRequestLog(request);
  AnnounceSettings(request);

  char* path = request->GetVariable("PATH_INFO");
  const bool judgedAsRoot =
      path == nullptr && (settings->Allowed[0] != '\0' || settings->Forbidden[0] != '\0');
  RequestMode mode = ModeOfPath(path);
  if (mode != ModeForward && !DiagnosticsAnswered(request)) mode = ModeForward;
  // Without the settings the administrator wrote, the lists are unknown:
  // nothing is forwarded, and the information page tells why.
  const bool unusable = !SettingsUsable(settings) && mode != ModeInfo;
  const bool refused =
      !unusable && mode == ModeForward &&
      PathRefusedByLists(path != nullptr ? path : "/", settings->Allowed, settings->Forbidden);
  request->FreeVariable(path);

  if (unusable) {
    const bool unreadable = settings->State == SettingsUnreadable;
    ReportFailure(request, unreadable ? "Settings cannot be read" : "No settings");
    return AnswerRefusal(request, unreadable ? 503 : 500);
  }
  if (refused) {
    ReportFailure(request, "Path refused by the lists");
    return AnswerRefusal(request, 403);
  }
  switch (mode) {
    case ModeEcho:
      return AnswerEcho(request);
    case ModeInfo:
      return AnswerInformation(request, versionText);
    case ModeTargetTest:
      return AnswerTargetTest(request);
    default:
      return AnswerForward(request, judgedAsRoot);
  }
}

// Ends a request whose processing threw: the 500 page when nothing has been
// sent yet, else a cut connection. Returns 500.
int32_t EndFailedRequest(ForwardRequest* request) {
  LogEventIfOpen(request, "Internal error");
  try {
    NoteFailure(request, "Internal error");
    ReportFailure(request, "Internal error");
  } catch (...) {
  }
  if (!request->ReplyStarted) {
    try {
      request->SendHtmlPage("500 Internal Error", "<H2>CGI Error</H2>");
      return 500;
    } catch (...) {
    }
  }
  request->EndOfConnection = ConnectionAbort;
  return 500;
}

}  // namespace

// Runs the request and then closes its log. No exception leaves it: a
// failure that throws (memory that runs out inside a std::string or a
// std::vector) ends the request with the 500 page, or, once part of a reply
// has gone out, with a cut connection; what the request held is given back
// on the way out.
int32_t ProcessRequest(ForwardRequest* request, const char* versionText) {
  int32_t result;
  request->Started = PlatformMonotonicMilliseconds();
  try {
    result = Dispatch(request, versionText);
  } catch (...) {
    result = EndFailedRequest(request);
  }
  if (result == RequestPending) return result;  // the request is the loop's now
  try {
    CloseRequestLog(request);
  } catch (...) {
    if (request->Log != nullptr) PlatformLogClose(request->Log);
    request->Log = nullptr;
  }
  return result;
}
