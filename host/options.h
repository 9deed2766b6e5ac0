// The host's command line.
#ifndef ISAPI_HOST_OPTIONS_H
#define ISAPI_HOST_OPTIONS_H

#include <cstdint>
#include <string>

struct HostOptions {
  std::string ListenHost = "127.0.0.1";  // address part of --listen
  unsigned ListenPort = 8000;            // 0: any free port
  std::string ScriptName;                // --script-name without a trailing "/"; empty: none
  unsigned Threads = 64;                 // in each worker process
  unsigned Workers = 1;                  // nginx worker processes
  std::string StaticDir;        // --static DIR; empty: serve a module
  uint64_t MaxBody = 30000000;  // bodies above this get 413
  std::string ModulePath;
  std::string TlsCert, TlsKey;  // --tls CERT KEY; empty: plain HTTP
  std::string User;             // --user NAME; empty: the default
};

enum OptionsResult { OptionsOk, OptionsHelp, OptionsBad };

// Parses argv into options. On OptionsBad, error holds a one-line reason.
OptionsResult ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);

// The usage text, ending with a newline.
const char* HostUsage();

#endif
