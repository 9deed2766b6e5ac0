// The per-request dispatcher: opens the request log, picks the mode from
// PATH_INFO, applies the path lists, and answers with the target's reply or
// one of the gateway's own pages. Returns the status of the reply sent.
#include <cstdlib>
#include <cstring>
#include <string>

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

// Appends text with the five HTML metacharacters escaped, so that no value
// of the request can add markup or script to the page.
void AppendEscaped(std::string* page, const char* text) {
  for (; *text != '\0'; ++text) {
    switch (*text) {
      case '&': page->append("&amp;"); break;
      case '<': page->append("&lt;"); break;
      case '>': page->append("&gt;"); break;
      case '"': page->append("&quot;"); break;
      case '\'': page->append("&#39;"); break;
      default: page->push_back(*text);
    }
  }
}

}  // namespace

int32_t ForwardRequest::ProcessRequest(const char* versionText) {
  int32_t requestStatus = 200;
  int32_t targetStatus = 0;
  int32_t result = 200;
  RequestMode mode = ModeForward;
  char* composed = nullptr;
  int32_t composedLength = 0;
  char* reply = nullptr;
  int32_t replyLength = 0;

  if (Settings->Log != 0) {
    Settings->LogFile = PlatformLogOpen(Settings->LogPath);
    if (Settings->LogFile != nullptr) LogBanner(Settings->LogFile);
  }

  char* path = GetVariable("PATH_INFO");
  const bool judgedAsRoot = path == nullptr &&
                            (Settings->Allowed[0] != '\0' || Settings->Forbidden[0] != '\0');
  mode = ModeOfPath(path);
  if (mode == ModeForward &&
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
    const char* const names[] = {"SCRIPT_NAME", "SERVER_SOFTWARE", "SERVER_PROTOCOL",
                                 "GATEWAY_INTERFACE"};
    char* values[4];
    for (int i = 0; i < 4; ++i) values[i] = GetVariable(names[i]);
    const auto shown = [&](int i) { return values[i] != nullptr ? values[i] : "n/a"; };

    std::string page =
        "<HTML><HEAD><TITLE>Information</TITLE></HEAD>\r\n<BODY>\r\n"
        "<H2>Product information</H2><BR>\r\n<B>Script name:</B> ";
    AppendEscaped(&page, shown(0));
    page.append(" (");
    AppendEscaped(&page, versionText);
    page.append(")<BR>\r\n<B>Server software:</B> ");
    AppendEscaped(&page, shown(1));
    page.append("<BR>\r\n<B>Server protocol:</B> ");
    AppendEscaped(&page, shown(2));
    page.append("<BR>\r\n<B>Gateway interface:</B> ");
    AppendEscaped(&page, shown(3));
    page.append("<BR>\r\n<BR>\r\n</BODY></HTML>\r\n");
    SendHtmlPage("200 OK", page.c_str());

    for (char* value : values) FreeVariable(value);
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
      reply = ExchangeWithTarget(composed, composedLength, &replyLength, &targetStatus);
      if (reply == nullptr || replyLength == 0) requestStatus = 500;
      if (mode == ModeTargetTest) {
        requestStatus = 200;
        targetStatus = 200;
        if (reply != nullptr && replyLength != 0) {
          free(reply);
          reply = nullptr;
          SendHtmlPage("200 OK", GoodTargetPage);
        } else {
          SendHtmlPage("200 OK", BadTargetPage);
        }
      }
    }

    if (requestStatus == 200 && mode == ModeForward) {
      ReplyHeader header;
      ScanReplyHeader(reply, static_cast<size_t>(replyLength), &header);
      if (RelayReply(this, reply, static_cast<int32_t>(header.Length), replyLength) ==
          HeadUnparseable) {
        if (Settings->LogFile != nullptr) LogEvent("Network error", Settings->LogFile);
        requestStatus = 500;
      }
    }
    if (requestStatus == 200) {
      if (Settings->LogFile != nullptr) fputs(LogClosingLine, Settings->LogFile);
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

  CloseTargetConnection();
  free(composed);
  free(reply);
  if (Settings->LogFile != nullptr) {
    PlatformLogClose(Settings->LogFile);
    Settings->LogFile = nullptr;
  }
  return result;
}
