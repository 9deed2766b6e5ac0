// The request object: a channel of four operations through which all
// processing reads the request and writes the reply, the page writers, and
// the processing operations. Every binding to a web server derives from it.
#ifndef DRALIN_REQUEST_FORWARD_REQUEST_H
#define DRALIN_REQUEST_FORWARD_REQUEST_H

#include <cstdint>

#include "platform/platform.h"
#include "settings/forward_settings.h"

enum RequestMode {
  ModeForward = 0,
  ModeEcho = 1,
  ModeInfo = 2,
  ModeTargetTest = 3,
};

// How the client connection ends once the request has been answered; the
// entry point turns it into its return code.
enum ConnectionEnd {
  ConnectionClose = 0,  // the web server closes it after the reply (HTTP/1.0 framing)
  ConnectionKeep = 1,   // the reply's end is known and the client may send its next request
  ConnectionAbort = 2,  // the reply was cut short after it began: the client must see an error
};

// Why BuildTargetRequest composed nothing.
enum ComposeFault {
  ComposeOk = 0,
  ComposeBadMethod = 1,     // no method, or one that is not an HTTP token
  ComposeNoMemory = 2,
  ComposeBodyTooLarge = 3,  // beyond ChunkedBodyLimit, or more than one block holds
  ComposeBodyCutShort = 4,  // the body ended before its announced length, or the client failed
};

// How an exchange with the target ended.
enum ExchangeOutcome {
  ExchangeFailed = 0,   // no reply; nothing has been written to the client
  ExchangeHeld = 1,     // the complete reply is in the returned block
  ExchangeRelayed = 2,  // a reply too large to hold has been relayed as it arrived
  ExchangeCut = 3,      // relaying began, then the target or the client failed
  ExchangeUnheld = 4,   // a reply too large to hold, and relaying was not asked for
};

class ForwardRequest {
 public:
  explicit ForwardRequest(ForwardSettings* settings);
  virtual ~ForwardRequest();

  // Channel operations. The defaults describe a request without a client.
  // Places at most wanted body bytes at destination; returns how many, 0 at
  // the body's end, or -1 when the client failed before placing any.
  virtual int32_t ReadBody(void* destination, int32_t wanted);
  // Whether the web server does not know the body's length (a chunked
  // upload): the body is then whatever ReadBody hands out until it gives 0.
  virtual bool BodyLengthUnknown();
  // Writes length raw bytes to the client.
  virtual int32_t WriteData(const void* bytes, int32_t length);
  // A server variable as a new NUL-terminated malloc block, or nullptr.
  virtual char* GetVariable(const char* name);
  // Releases a block from GetVariable (or any malloc block); nullptr is ignored.
  virtual void FreeVariable(char* text);
  // Has the web server write its own status line (HTTP/1.1 and status, a
  // text such as "200 OK"), its own Date and Server, then headers: header
  // lines each ending in CR LF and a closing blank line. keepConnection asks
  // it to keep the client connection after the reply. Returns false when
  // the header could not be sent.
  virtual bool SendResponseHeader(const char* status, const char* headers, bool keepConnection);

  // Write a complete small reply: status line, content type, Content-length,
  // blank line and the body up to its first NUL. With Relay=Headers the
  // status and header lines go through SendResponseHeader.
  void SendHtmlPage(const char* status, const char* body);
  void SendTextPage(const char* status, const char* body);

  // Answers the request; returns the HTTP status of the reply sent. Throws
  // nothing.
  int32_t ProcessRequest(const char* versionText);
  // Composes the HTTP/1.0 request for the target (see build_target_request.cpp);
  // when it composes nothing, *fault (if given) says why.
  char* BuildTargetRequest(RequestMode mode, int32_t* length, ComposeFault* fault = nullptr);
  // Sends request to the target and brings back its reply (see
  // forward/exchange.cpp). A reply of at most BufferLimit bytes comes back
  // whole: the returned malloc block of *replyLength bytes and a NUL
  // (ExchangeHeld). A larger one is relayed to the client as it arrives
  // when mayRelay is set (ExchangeRelayed, or ExchangeCut when it failed on
  // the way); otherwise the exchange ends when it passes the limit
  // (ExchangeUnheld). *status is the reply's status code once its header
  // has been read.
  char* ExchangeWithTarget(const char* request, int32_t length, int32_t* replyLength,
                           int32_t* status, ExchangeOutcome* outcome, bool mayRelay = true);

  ForwardSettings* Settings;
  // How the client connection ends; ConnectionClose until the reply's writer
  // decides otherwise.
  ConnectionEnd EndOfConnection;
  // Whether any byte of the reply, a page's or the target's, has been handed
  // to the web server; after that no other reply can take its place.
  bool ReplyStarted;

 private:
  void SendPage(const char* status, const char* contentTypeLine, const char* body);
  int32_t Dispatch(const char* versionText, char** composedHeld, char** replyHeld);
  // Ends a request whose processing threw: the 500 page when nothing has
  // been sent yet, else a cut connection. Returns 500.
  int32_t EndFailedRequest();
  void CloseTargetConnection();

  // The target connection of a successful exchange, closed only once the
  // reply has been relayed: by then the target, which closes after its
  // reply, has closed first, so the TIME_WAIT state stays on its side and
  // does not pile up among the gateway's outgoing connections.
  PlatformSocket PendingTargetConnection;
};

#endif
