/*
 * Runs one exchange and copies what a test can observe of it into an ExchangeRun. The port form
 * builds settings and passes them to the settings form, which picks channel and driver by
 * ExchangesOnLoop. Both drivers then go through Gather, which reads the reply before releasing the
 * result and the log last.
 */
#include "support/exchange_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/fake_request.h"
#include "support/loop_channel.h"

ExchangeRun RunExchange(uint16_t port, int32_t timeout, const std::string& request,
                        uint32_t bufferLimit, RelayMode relay) {
  ForwardSettings settings = TestSettings(port, timeout);
  settings.BufferLimit = bufferLimit;
  settings.Relay = relay;
  return RunExchange(&settings, request);
}

bool ExchangesOnLoop = false;

namespace {

template <class Channel, class Exchange>
ExchangeRun Gather(Channel* channel, Exchange exchange) {
  ExchangeRun run;
  // tmpfile can return null; run.Log then stays empty.
  channel->Log = tmpfile();
  const auto start = std::chrono::steady_clock::now();
  ExchangeResult result = exchange(channel);
  run.Length = result.ReplyLength;
  run.Status = result.Status;
  run.Outcome = result.Outcome;
  run.Written = channel->Written();
  // Only the first header call counts; without one, HeaderStatus stays empty.
  if (!channel->HeaderCalls().empty()) run.HeaderStatus = channel->HeaderCalls()[0].Status;
  run.End = channel->EndOfConnection;
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.Reply != nullptr) {
    run.Replied = true;
    if (run.Length > 0) run.Reply.assign(result.Reply, static_cast<size_t>(run.Length));
    // Reads one byte past the counted ones, so a reply of 5 bytes is checked at index 5.
    run.Terminated = run.Length >= 0 && result.Reply[run.Length] == '\0';
  }
  ReleaseExchange(&result);
  if (channel->Log != nullptr) {
    fflush(channel->Log);
    // Writing left the stream at its end, so reading needs the rewind.
    rewind(channel->Log);
    char chunk[512];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, channel->Log)) > 0)
      run.Log.append(chunk, count);
    fclose(channel->Log);
  }
  return run;
}

}  // namespace

ExchangeRun RunExchange(ForwardSettings* settings, const std::string& request) {
  const char* const bytes = request.data();
  const int32_t length = static_cast<int32_t>(request.size());
  if (ExchangesOnLoop) {
    LoopChannel<FakeRequest> channel(settings);
    return Gather(&channel, [&](ForwardRequest* c) { return ExchangeOnLoop(c, bytes, length); });
  }
  FakeRequest channel(settings);
  return Gather(&channel, [&](ForwardRequest* c) { return ExchangeWithTarget(c, bytes, length); });
}

std::string SentLog(const std::string& event) {
  // SentLog("Closed") gives "\tConnected\n\tData sent\n\tClosed\n"; an empty event adds no third
  // line.
  return "\tConnected\n\tData sent\n" + (event.empty() ? std::string() : "\t" + event + "\n");
}
