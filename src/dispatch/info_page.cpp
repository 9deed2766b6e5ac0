#include "dispatch/info_page.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "forward/target_set.h"
#include "forward/target_tls.h"
#include "platform/platform.h"

// Appends text with the five HTML metacharacters escaped, so that no value
// of the request or of the settings file can add markup or script.
void AppendHtmlEscaped(std::string* page, const char* text) {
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

namespace {


// One line "<B>name:</B> value<BR>" with the value escaped; an empty value
// shows as an italic "empty", which no escaped value can look like.
void AppendSetting(std::string* page, const char* name, const char* value, const char* note = "") {
  page->append("<B>").append(name).append(":</B> ");
  if (value[0] == '\0') {
    page->append("<I>empty</I>");
  } else {
    AppendHtmlEscaped(page, value);
  }
  page->append(note).append("<BR>\r\n");
}

void AppendNumber(std::string* page, const char* name, uint64_t value, const char* note = "") {
  // The largest 64-bit value has 20 digits, which fits with its NUL.
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, value);
  AppendSetting(page, name, text, note);
}

// What became of the settings file, and whether anything is forwarded.
void AppendSettingsFile(std::string* page, const ForwardSettings* settings) {
  page->append("<B>Settings file:</B> ");
  switch (settings->State) {
    case SettingsFound:
      AppendHtmlEscaped(page, settings->SettingsPath);
      page->append(settings->Kept ? " (found before; the last settings read whole are kept, "
                                    "see Warnings)"
                                  : " (found)");
      break;
    case SettingsUnreadable:
      AppendHtmlEscaped(page, settings->SettingsPath);
      page->append(" (cannot be read whole: see Warnings). Nothing is forwarded; every request "
                   "gets 503.");
      break;
    case SettingsFileMissing:
      AppendHtmlEscaped(page, settings->SettingsPath);
      page->append(" (not found: every key has its default)");
      break;
    case SettingsNoModulePath:
      page->append("none: the module cannot tell its own path. Nothing is forwarded; every "
                   "request gets the error page.");
      break;
    case SettingsPathTooLong:
      page->append("none: the settings file's path would be longer than ");
      page->append(std::to_string(SettingsTextSize - 1));
      page->append(" characters. Nothing is forwarded; every request gets the error page.");
      break;
    case SettingsNoMemory:
      AppendHtmlEscaped(page, settings->SettingsPath);
      page->append(" could not be read for want of memory. Nothing is forwarded; every request "
                   "gets the error page.");
      break;
  }
  page->append("<BR>\r\n");
}

// What the check of the settings file found, and what became of the file,
// when there is anything to say.
void AppendWarnings(std::string* page, const ForwardSettings* settings) {
  char trouble[SettingsTextSize + 160];
  DescribeSettingsTrouble(settings, trouble, sizeof trouble);
  if (trouble[0] == '\0' && settings->WarningCount == 0) return;
  page->append("<H2>Warnings</H2>\r\n");
  if (trouble[0] != '\0') {
    page->append("<B>Settings file:</B> ");
    AppendHtmlEscaped(page, trouble);
    page->append("<BR>\r\n");
  }
  int shown = 0;
  for (const char* line = settings->Warnings; *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (end == nullptr) end = line + strlen(line);
    AppendHtmlEscaped(page, std::string(line, end).c_str());
    page->append("<BR>\r\n");
    ++shown;
    line = *end == '\n' ? end + 1 : end;
  }
  if (settings->WarningCount > shown) {
    page->append(std::to_string(settings->WarningCount - shown)).append(" more<BR>\r\n");
  }
}

// With several targets: each with its address and weight, whether it is
// up or passed over (until when, and why), and its requests and failures
// since the list was first seen.
void AppendTargets(std::string* page, const ForwardSettings* settings) {
  if (settings->TargetCount <= 1) return;
  AppendSetting(page, "Balance", BalanceWords[settings->Balance == BalanceLeastConnections ? 1 : 0]);
  const bool cookie = settings->Affinity == AffinityCookie;
  AppendSetting(page, "Affinity",
                AffinityWords[cookie ? 2 : settings->Affinity == AffinityClientAddress ? 1 : 0]);
  if (cookie) {
    AppendSetting(page, "AffinityCookie", settings->AffinityCookieName,
                  settings->Relay != RelayHeaders ? " (no cookie is set: only Relay=Headers sets it)"
                                                  : "");
  }
  AppendNumber(page, "TargetRetryAfter", static_cast<uint32_t>(settings->TargetRetryAfter), " s");
  TargetSetState record;
  CopyTargetSet(settings, &record);
  const int64_t now = PlatformMonotonicMilliseconds();
  page->append("<B>Targets:</B><BR>\r\n");
  for (int32_t i = 0; i < settings->TargetCount; ++i) {
    const TargetEntry& target = settings->Targets[i];
    const TargetState& state = record.Targets[i];
    char line[TargetNameSize + 160];
    const bool resolved = AddressKnown(target.Address);
    FormatHostPort(target.Name, target.Port, line, sizeof line);
    page->append("&nbsp;&nbsp;");
    AppendHtmlEscaped(page, line);
    if (resolved) {
      char address[48];
      FormatAddress(target.Address, address, sizeof address);
      snprintf(line, sizeof line, " (address %s, weight %u): ", address,
               static_cast<unsigned>(target.Weight));
    } else {
      snprintf(line, sizeof line, " (weight %u): ", static_cast<unsigned>(target.Weight));
    }
    page->append(line);
    if (!resolved) {
      page->append("does not resolve");
    } else if (state.HealthDown) {
      page->append("down until a health check passes: ");
      AppendHtmlEscaped(page, state.Why);
    } else if (state.Down && state.DownUntil > now) {
      snprintf(line, sizeof line, "down for %lld s more: ",
               static_cast<long long>((state.DownUntil - now + 999) / 1000));
      page->append(line);
      AppendHtmlEscaped(page, state.Why);
    } else {
      page->append("up");
    }
    snprintf(line, sizeof line, ", %" PRIu64 " requests, %" PRIu64 " failures, %ld in progress<BR>\r\n",
             state.Requests, state.Failures, static_cast<long>(state.Active));
    page->append(line);
  }
}

void AppendSettings(std::string* page, const ForwardSettings* settings) {
  page->append("<H2>Settings in effect</H2>\r\n");
  AppendSettingsFile(page, settings);

  char address[64];
  if (!AddressKnown(settings->TargetAddress)) {
    snprintf(address, sizeof address, " (does not resolve: nothing is forwarded)");
  } else {
    char text[48];
    FormatAddress(settings->TargetAddress, text, sizeof text);
    snprintf(address, sizeof address, " (address %s)", text);
  }
  AppendSetting(page, "TargetServer", settings->TargetServer, address);
  AppendNumber(page, "TargetPort", settings->TargetPort);
  AppendTargets(page, settings);
  AppendNumber(page, "Timeout", static_cast<uint32_t>(settings->Timeout), " s");
  AppendSetting(page, "Allowed", settings->Allowed);
  AppendSetting(page, "Forbidden", settings->Forbidden);
  if (settings->Log != 0) {
    page->append("<B>Log:</B> ").append(std::to_string(settings->Log)).append(" (");
    AppendHtmlEscaped(page, settings->LogPath);
    page->append(")<BR>\r\n");
  } else {
    AppendNumber(page, "Log", settings->Log);
  }
  AppendNumber(page, "ChunkedBodyLimit", settings->ChunkedBodyLimit, " bytes");
  AppendSetting(page, "PassHeaders", settings->PassHeaders == PassHeadersAll ? "All" : "Table");
  AppendNumber(page, "XForwarded", settings->XForwarded);
  AppendNumber(page, "PreserveHost", settings->PreserveHost);
  const int shownDiagnostics = settings->Diagnostics >= 0 && settings->Diagnostics <= 2
                                   ? settings->Diagnostics
                                   : DiagnosticsOn;
  AppendSetting(page, "Diagnostics", DiagnosticsWords[shownDiagnostics]);
  AppendSetting(page, "Relay", settings->Relay == RelayHeaders ? "Headers" : "Raw");
  AppendNumber(page, "BufferLimit", settings->BufferLimit, " bytes");
  AppendNumber(page, "TargetKeepAlive", settings->TargetKeepAlive,
               settings->TargetKeepAlive != 0 && settings->Relay != RelayHeaders
                   ? " (ignored: only Relay=Headers keeps target connections)"
                   : "");
  AppendNumber(page, "TargetIdleConnections", settings->TargetIdleConnections);
  if (settings->RewriteLocation != 0) {
    AppendNumber(page, "RewriteLocation", settings->RewriteLocation,
                 settings->Relay != RelayHeaders ? " (ignored: only Relay=Headers rewrites)" : "");
  }
  AppendNumber(page, "TargetTls", settings->TargetTls, settings->TargetTls != 0 ? " (HTTPS)" : "");
  if (!settings->TargetTlsNameGiven && settings->TargetCount > 1) {
    AppendSetting(page, "TargetTlsName", "(the name of each target)");
  } else {
    AppendSetting(page, "TargetTlsName", settings->TargetTlsName,
                  settings->TargetTlsNameGiven ? "" : " (from TargetServer)");
  }
  AppendNumber(page, "TargetTlsVerify", settings->TargetTlsVerify,
               settings->TargetTlsVerify == 0 ? " (any certificate is taken)" : "");
  AppendSetting(page, "TargetTlsCa", settings->TargetTlsCa,
                settings->TargetTlsCa[0] == '\0' ? " (the system's roots)" : "");
  AppendWarnings(page, settings);
  AppendTlsHandshake(page, settings);
}

}  // namespace

void AppendTlsHandshake(std::string* page, const ForwardSettings* settings) {
  TlsHandshakeRecord last;
  LastTlsHandshake(&last);
  page->append("<H2>TLS to the target</H2>\r\n");
  page->append(settings->TargetTls != 0 ? "<B>TLS:</B> on" : "<B>TLS:</B> off");
  if (settings->TargetTls != 0 && settings->TargetTlsVerify == 0) {
    page->append(", the certificate is not checked");
  }
  page->append("<BR>\r\n");
  if (last.Any) {
    AppendSetting(page, "Last handshake", last.When);
    AppendSetting(page, "Name", last.Name);
    AppendSetting(page, "Protocol", last.Facts.Protocol,
                  last.Facts.Resumed ? " (session resumed)" : "");
    AppendSetting(page, "Cipher", last.Facts.Cipher);
    AppendSetting(page, "ALPN", last.Facts.Alpn);
    AppendSetting(page, "Certificate subject", last.Facts.Subject);
    AppendSetting(page, "Certificate expires", last.Facts.Expires);
  }
  if (last.LastFailure[0] != '\0') AppendSetting(page, "Last failure", last.LastFailure);
}

void SendInformationPage(ForwardRequest* request, const char* versionText) {
  const char* const names[] = {"SCRIPT_NAME", "SERVER_SOFTWARE", "SERVER_PROTOCOL",
                               "GATEWAY_INTERFACE"};
  char* values[4] = {};
  try {
    for (int i = 0; i < 4; ++i) values[i] = request->GetVariable(names[i]);
    const auto shown = [&](int i) { return values[i] != nullptr ? values[i] : "n/a"; };

    std::string page =
        "<HTML><HEAD><TITLE>Information</TITLE></HEAD>\r\n<BODY>\r\n"
        "<H2>Product information</H2><BR>\r\n<B>Script name:</B> ";
    AppendHtmlEscaped(&page, shown(0));
    page.append(" (");
    AppendHtmlEscaped(&page, versionText);
    page.append(")<BR>\r\n<B>Server software:</B> ");
    AppendHtmlEscaped(&page, shown(1));
    page.append("<BR>\r\n<B>Server protocol:</B> ");
    AppendHtmlEscaped(&page, shown(2));
    page.append("<BR>\r\n<B>Gateway interface:</B> ");
    AppendHtmlEscaped(&page, shown(3));
    page.append("<BR>\r\n<BR>\r\n");
    AppendSettings(&page, request->Settings);
    page.append("</BODY></HTML>\r\n");
    request->SendHtmlPage("200 OK", page.c_str());
  } catch (...) {
    for (char* value : values) request->FreeVariable(value);
    throw;
  }
  for (char* value : values) request->FreeVariable(value);
}
