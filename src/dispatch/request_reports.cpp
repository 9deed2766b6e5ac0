#include "dispatch/request_reports.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "log/request_log.h"
#include "platform/platform.h"

namespace {

// The word that opens every line the module adds to the web server's log.
const char ServerLogPrefix[] = "DralinISAPI: ";

void TellServerLog(ForwardRequest* request, const char* text) {
  std::string line(ServerLogPrefix);
  line.append(text);
  request->AppendServerLog(line.c_str());
}

}  // namespace

// The one line of a failed request in the web server's log: the target, the
// cause (the one the exchange noted, else fallback), the time taken.
void ReportFailure(ForwardRequest* request, const char* fallback) {
  const ForwardSettings* const settings = request->Settings;
  const char* const cause = request->FailureCause[0] != '\0' ? request->FailureCause : fallback;
  const long long took = static_cast<long long>(PlatformMonotonicMilliseconds() - request->Started);
  char line[2 * SettingsTextSize + sizeof request->FailureCause + 96];
  if (settings->TargetCount > 1) {
    // The cause names each target tried, with its own.
    snprintf(line, sizeof line, "targets %s: %s (%lld ms)", settings->TargetList, cause, took);
  } else if (AddressKnown(settings->TargetAddress)) {
    char target[64];
    FormatAddressPort(settings->TargetAddress, settings->TargetPort, target, sizeof target);
    snprintf(line, sizeof line, "target %s: %s (%lld ms)", target, cause, took);
  } else {
    snprintf(line, sizeof line, "target %s (does not resolve):%u: %s (%lld ms)",
             settings->TargetServer, static_cast<unsigned>(settings->TargetPort), cause, took);
  }
  TellServerLog(request, line);
}

// The first request that meets the settings file's warnings or its trouble
// since it changed tells them to the web server's log, and to the module's
// when it is on.
void AnnounceSettings(ForwardRequest* request) {
  const ForwardSettings* const settings = request->Settings;
  if (!settings->Announce) return;
  char trouble[SettingsTextSize + 160];
  DescribeSettingsTrouble(settings, trouble, sizeof trouble);
  if (trouble[0] != '\0') {
    TellServerLog(request, (std::string("settings file ") + trouble).c_str());
    if (request->Log != nullptr) LogText("Settings file %s", trouble, request->Log);
    if (settings->Kept) return;  // the warnings are those told when it was read
  }
  for (const char* line = settings->Warnings; *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (end == nullptr) end = line + strlen(line);
    const std::string warning(line, end);
    TellServerLog(request, (std::string("settings file ") + settings->SettingsPath + " " + warning)
                               .c_str());
    if (request->Log != nullptr) LogText("Settings %s", warning.c_str(), request->Log);
    line = *end == '\n' ? end + 1 : end;
  }
}

// Opens the module's log when it is on. A log that cannot be opened leaves
// the request without one, and says so once in the web server's log.
void OpenRequestLog(ForwardRequest* request) {
  const ForwardSettings* const settings = request->Settings;
  if (settings->Log == 0) return;
  request->Log = PlatformLogOpen(settings->LogPath);
  if (request->Log != nullptr) {
    LogBanner(request->Log);
  } else if (LogFailureIsNew()) {
    TellServerLog(request, (std::string("the log ") + settings->LogPath +
                            " cannot be opened: requests are served without it")
                               .c_str());
  }
}

// Writes the request's block of log lines out; a block that cannot be
// written says so once, as an open that fails does.
void CloseRequestLog(ForwardRequest* request) {
  if (request->Log == nullptr) return;
  const bool written = PlatformLogClose(request->Log);
  request->Log = nullptr;
  if (written) {
    LogWorked();
  } else if (LogFailureIsNew()) {
    TellServerLog(request, (std::string("the log ") + request->Settings->LogPath +
                            " cannot be written: requests are served without it")
                               .c_str());
  }
}

