/*
 * Turns the command line into a HostOptions and holds the help text. One loop walks argv from left
 * to right, passing the address to ParseListen and numbers to ParseNumber, which also reads the
 * port for ParseListen. The first bad argument stops the walk with a message in error, and fields
 * set by earlier arguments keep their new values. The choice between module and folder can only be
 * checked after the loop, because the two may come in any order.
 */
#include "options.h"

#include <string_view>

const char* HostUsage() {
  return "usage: isapi-host [--listen ADDR:PORT] [--script-name PREFIX] [--threads N]\n"
         "                  [--workers N] [--static DIR] [--max-body BYTES] [--tls CERT KEY]\n"
         "                  [--user NAME] MODULE\n"
         "\n"
         "Serves HTTP through an ISAPI extension module, or a folder with --static.\n"
         "\n"
         "  --listen ADDR:PORT    IPv4 address, [IPv6 address] or name, and port, to\n"
         "                        listen on\n"
         "                        (default 127.0.0.1:8000; port 0 picks a free port;\n"
         "                        the bound address is printed)\n"
         "  --script-name PREFIX  only paths at or below PREFIX go to the module, with\n"
         "                        SCRIPT_NAME PREFIX and PATH_INFO the rest (default: none,\n"
         "                        every path goes to the module)\n"
         "  --threads N           worker threads, each serving one request at a time\n"
         "                        (default 64, in each worker process)\n"
         "  --workers N           nginx worker processes, each an event loop with its\n"
         "                        own threads and its own copy of the module's state\n"
         "                        (default 1)\n"
         "  --static DIR          serve the files of DIR instead of a module\n"
         "  --max-body BYTES      larger request bodies get 413 (default 30000000)\n"
         "  --tls CERT KEY        HTTPS and HTTP/2 with this certificate and key, both\n"
         "                        PEM files\n"
         "  --user NAME           started as root: the user nginx's workers run as\n"
         "                        (default www-data, else nobody)\n"
         "  --help                show this text\n"
         "\n"
         "SIGINT or SIGTERM stops the host: requests in progress finish, then the\n"
         "module's TerminateExtension runs.\n";
}

// Parses a whole decimal number within [low, high].
static bool ParseNumber(std::string_view text, uint64_t low, uint64_t high, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161, digit 5 still fits and gives UINT64_MAX, while digit 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (n < low || n > high) return false;
  *value = n;
  return true;
}

// ADDR:PORT, where ADDR is a dotted IPv4 address or a name, or [IPV6]:PORT.
static bool ParseListen(std::string_view text, HostOptions* options) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:8000"
  // splits into "[::1]" and "8000".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // The brackets are dropped, so ListenHost gets "::1". What was inside must contain a colon, so
    // "[localhost]:80" is refused.
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos || host.find(':') == host.npos) {
      return false;
    }
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    // A bare "::1:8000" ends here, as its address and port can't be told apart. So does "[]:80",
    // too short for the branch above.
    return false;
  }
  uint64_t port = 0;
  if (!ParseNumber(text.substr(colon + 1), 0, 65535, &port)) return false;
  // Stored only once the port has parsed, so a failure leaves options untouched.
  options->ListenHost = std::string(host);
  options->ListenPort = static_cast<unsigned>(port);
  return true;
}

// Expects freshly constructed options: defaults come from the initializers, and a ModulePath
// already set would count as a second MODULE. A repeated option overwrites the earlier value.
OptionsResult ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return OptionsHelp;
    // A new option with a value needs a name here and a branch below, or the final else reads it
    // as --max-body.
    const bool takesValue = arg == "--listen" || arg == "--script-name" || arg == "--threads" ||
                            arg == "--workers" || arg == "--static" || arg == "--max-body" ||
                            arg == "--user";
    if (takesValue) {
      if (i + 1 >= argc) {
        *error = std::string(arg) + " needs a value";
        return OptionsBad;
      }
      // Takes the next argument whatever it looks like: "--static --help" names a folder "--help".
      const std::string_view value = argv[++i];
      uint64_t n = 0;
      if (arg == "--listen") {
        if (!ParseListen(value, options)) {
          *error = "--listen wants IPV4ADDR:PORT, [IPV6ADDR]:PORT or NAME:PORT, got '" +
                   std::string(value) + "'";
          return OptionsBad;
        }
      } else if (arg == "--script-name") {
        std::string_view prefix = value;
        while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
        if (value.empty() || value.front() != '/') {
          *error = "--script-name must start with '/', got '" + std::string(value) + "'";
          return OptionsBad;
        }
        // "/app/" is stored as "/app". A lone "/" becomes empty, which means no prefix, so the
        // check above looks at value, not prefix.
        options->ScriptName = std::string(prefix);
      } else if (arg == "--threads") {
        if (!ParseNumber(value, 1, 1024, &n)) {
          *error = "--threads wants a number from 1 to 1024, got '" + std::string(value) + "'";
          return OptionsBad;
        }
        options->Threads = static_cast<unsigned>(n);
      } else if (arg == "--workers") {
        if (!ParseNumber(value, 1, 1024, &n)) {
          *error = "--workers wants a number from 1 to 1024, got '" + std::string(value) + "'";
          return OptionsBad;
        }
        options->Workers = static_cast<unsigned>(n);
      } else if (arg == "--static") {
        if (value.empty()) {
          *error = "--static needs a folder";
          return OptionsBad;
        }
        options->StaticDir = std::string(value);
      } else if (arg == "--user") {
        if (value.empty()) {
          *error = "--user needs a user name";
          return OptionsBad;
        }
        options->User = std::string(value);
      } else {
        if (!ParseNumber(value, 0, UINT64_MAX, &n)) {
          *error = "--max-body wants a number of bytes, got '" + std::string(value) + "'";
          return OptionsBad;
        }
        options->MaxBody = n;
      }
    } else if (arg == "--tls") {
      if (i + 2 >= argc) {
        *error = "--tls needs a certificate file and a key file";
        return OptionsBad;
      }
      options->TlsCert = argv[++i];
      options->TlsKey = argv[++i];
    } else if (arg.size() > 1 && arg.front() == '-') {
      *error = "unknown option '" + std::string(arg) + "'";
      return OptionsBad;
    } else if (options->ModulePath.empty()) {
      // A lone "-" also counts as a path. An empty argument leaves ModulePath empty and is later
      // reported as no MODULE.
      options->ModulePath = std::string(arg);
    } else {
      *error = "more than one MODULE given";
      return OptionsBad;
    }
  }
  // Equal means both are missing or both given; exactly one must be set.
  if (options->StaticDir.empty() == options->ModulePath.empty()) {
    *error = options->StaticDir.empty()
                 ? "no MODULE given"
                 : "--static serves a folder instead of a MODULE; give one of them";
    return OptionsBad;
  }
  return OptionsOk;
}
