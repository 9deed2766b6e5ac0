// The request object: the channel through which all processing reads the
// request and writes the reply, with its page writers and the state of the
// client connection. Every binding to a web server derives from it; the
// processing steps (dispatch/, forward/) take it as their first argument.
#ifndef DRALIN_REQUEST_FORWARD_REQUEST_H
#define DRALIN_REQUEST_FORWARD_REQUEST_H

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "settings/forward_settings.h"

// How the client connection ends once the request has been answered; the
// entry point turns it into its return code.
enum ConnectionEnd {
  ConnectionClose = 0,  // the web server closes it after the reply (HTTP/1.0 framing)
  ConnectionKeep = 1,   // the reply's end is known and the client may send its next request
  ConnectionAbort = 2,  // the reply was cut short after it began: the client must see an error
};

class ForwardRequest {
 public:
  explicit ForwardRequest(const ForwardSettings* settings);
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
  // Adds text to what the web server writes about this request in its own
  // log (IIS: the query field; nginx: its error log). The default, a web
  // server without a log, drops it.
  virtual void AppendServerLog(const char* text);

  // Asynchronous channel operations, for a web server that completes them
  // later while the request stays open. An operation that starts (returns
  // true) runs done(context, result) exactly once, on the request's event
  // loop (Loop); one that returns false runs nothing. One operation at a
  // time, and its buffer untouched until its completion. The defaults
  // describe a web server without them: the blocking operations serve.
  //
  // Takes the request to the asynchronous path and sets Loop; false when
  // the web server or the loops cannot, and the blocking path serves it.
  virtual bool StartAsync();
  // Writes length bytes to the client; result: the count written, or < 0
  // (a negated system error number) when the write failed: the client left.
  virtual bool WriteAsync(const void* bytes, int32_t length, PlatformLoopHandler done,
                          void* context);
  // Places at most wanted body bytes at destination, the read-ahead ones
  // first; result: the count, 0 at the body's end, < 0 when the client
  // failed or left before the body's end.
  virtual bool ReadBodyAsync(void* destination, int32_t wanted, PlatformLoopHandler done,
                             void* context);
  // Whether the client is still connected, asked without I/O; true when
  // the web server cannot tell.
  virtual bool ClientConnected();
  // Ends the request with the web server: status for its log, end for the
  // client connection. Nothing of the web server's is touched after it.
  // false, doing nothing, while an operation is outstanding or once ended.
  virtual bool EndSession(int32_t status, ConnectionEnd end);

  // Write a complete small reply: status line, content type, Content-length,
  // blank line and the body up to its first NUL. With Relay=Headers the
  // status and header lines go through SendResponseHeader.
  void SendHtmlPage(const char* status, const char* body);
  void SendTextPage(const char* status, const char* body);

  const ForwardSettings* Settings;
  // The request log's stream while the dispatcher has it open (Log=1), else
  // nullptr.
  FILE* Log;
  // How the client connection ends; ConnectionClose until the reply's writer
  // decides otherwise.
  ConnectionEnd EndOfConnection;
  // Whether any byte of the reply, a page's or the target's, has been handed
  // to the web server; after that no other reply can take its place.
  bool ReplyStarted;
  // The request's event loop once StartAsync has succeeded, else nullptr.
  // Before the request's first asynchronous operation the exchange may move
  // it to another loop (the one that holds a kept connection to its target);
  // completions go to the loop named here when they come.
  PlatformLoop* Loop;
  // With several targets: the one the request's affinity cookie names
  // (Affinity=Cookie), and the one its attempt went to last (the one that
  // answered, once a reply has come); -1 for none.
  int32_t CookieTarget;
  int32_t ServedTarget;
  // Why the request failed, as its log line says it ("Connection error:
  // 111", "Timeout"), for the web server's log; empty while nothing failed.
  char FailureCause[128];
  // When the request began, on the monotonic clock in milliseconds.
  int64_t Started;

 private:
  void SendPage(const char* status, const char* contentTypeLine, const char* body);
};

// Records why the request failed: format filled with code ("%ld"), or text
// alone. A later cause replaces an earlier one.
void NoteFailure(ForwardRequest* request, const char* text);
void NoteFailure(ForwardRequest* request, const char* format, int32_t code);

// Whether the client's request allows a persistent connection: HTTP/1.1 (or
// later) without "close" in Connection; HTTP/1.0 with "keep-alive" in it.
// protocol is SERVER_PROTOCOL, connection the Connection header (nullptr:
// none).
bool ClientAllowsKeep(const char* protocol, const char* connection);

// The same, read from the request's server variables.
bool RequestAllowsKeep(ForwardRequest* request);

#endif
