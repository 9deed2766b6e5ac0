// A request channel for tests: a table of server variables, a body handed
// out in chosen pieces, and a record of every call the core makes on it.
#ifndef DRALIN_TESTS_UNIT_SUPPORT_FAKE_REQUEST_H
#define DRALIN_TESTS_UNIT_SUPPORT_FAKE_REQUEST_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "request/forward_request.h"

class FakeRequest : public ForwardRequest {
 public:
  explicit FakeRequest(ForwardSettings* settings);
  ~FakeRequest() override;

  // The server variables. A name that was never set is absent.
  void SetVariable(const std::string& name, const std::string& value);
  void RemoveVariable(const std::string& name);

  // The body the client sends. Each ReadBody call hands out at most the next
  // of pieces (the last piece repeats); with no pieces, as much as is wanted.
  // Only the first delivered bytes exist when the client stops early.
  void SetBody(const std::string& body, std::vector<int32_t> pieces = {});
  // A body of unknown length (a chunked upload): read until ReadBody gives 0.
  void SetLengthUnknown(bool unknown) { lengthUnknown_ = unknown; }
  // Once the body is used up, ReadBody fails (-1) rather than giving 0: the
  // client went away mid-way.
  void SetClientFailsAtEnd(bool fails) { clientFails_ = fails; }

  int32_t ReadBody(void* destination, int32_t wanted) override;
  bool BodyLengthUnknown() override { return lengthUnknown_; }
  int32_t WriteData(const void* bytes, int32_t length) override;
  char* GetVariable(const char* name) override;
  void FreeVariable(char* text) override;
  bool SendResponseHeader(const char* status, const char* headers, bool keepConnection) override;
  void AppendServerLog(const char* text) override { serverLog_.push_back(text); }
  // The texts added to the web server's log, in order.
  const std::vector<std::string>& ServerLog() const { return serverLog_; }

  // One call of the header call.
  struct HeaderCall {
    std::string Status;
    std::string Headers;
    bool Keep;
  };
  const std::vector<HeaderCall>& HeaderCalls() const { return headerCalls_; }
  // Whether the header call answers true (the web server took the header).
  void SetHeaderCallResult(bool result) { headerCallResult_ = result; }

  // Every write, in order, and all of them joined.
  const std::vector<std::string>& Writes() const { return writes_; }
  std::string Written() const;
  // The names asked for through GetVariable, in order.
  const std::vector<std::string>& Fetched() const { return fetched_; }
  // The wanted lengths of the ReadBody calls, in order.
  const std::vector<int32_t>& BodyReads() const { return bodyReads_; }
  // How many body bytes ReadBody has handed out.
  size_t BodyTaken() const { return bodyPosition_; }
  // Texts handed out by GetVariable and not yet given back.
  size_t OutstandingVariables() const { return outstanding_.size(); }
  // Texts given back twice.
  int DoubleFrees() const { return doubleFrees_; }

 private:
  std::map<std::string, std::string> variables_;
  std::string body_;
  std::vector<int32_t> pieces_;
  size_t bodyPosition_ = 0;
  size_t pieceIndex_ = 0;
  bool lengthUnknown_ = false;
  bool clientFails_ = false;
  std::vector<std::string> writes_;
  std::vector<std::string> fetched_;
  std::vector<int32_t> bodyReads_;
  std::set<char*> outstanding_;
  std::set<char*> released_;
  int doubleFrees_ = 0;
  std::vector<HeaderCall> headerCalls_;
  bool headerCallResult_ = true;
  std::vector<std::string> serverLog_;
};

// A settings record as LoadForwardSettings leaves it without a file (every
// key at its default), aimed at the default target server on port with the
// given Timeout and the log off.
ForwardSettings TestSettings(uint16_t port = DefaultTargetPort, int32_t timeout = 5);
// The same with several targets on 127.0.0.1, one per port (each of weight
// 1, TargetList naming them), TargetRetryAfter 10.
ForwardSettings FarmSettings(const std::vector<uint16_t>& ports, int32_t timeout);

#endif
