// isapi-host: serves HTTP through an ISAPI extension module, on civetweb.
//
// Start: load the module and call GetExtensionVersion, start civetweb, print
// the bound address. Each request runs HttpExtensionProc on a civetweb worker
// thread. SIGINT or SIGTERM: civetweb stops (requests in progress finish),
// then TerminateExtension runs and the module is unloaded. A second signal
// during the stop ends the process at once.
#include <civetweb.h>
#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "extension_call.h"
#include "host_request.h"
#include "module_loader.h"
#include "options.h"
#include "static_site.h"

static const char kSoftware[] = "isapi-host/" ISAPI_HOST_VERSION;

// civetweb's own complaints (a port in use, for instance) go to stderr.
static int LogCivetwebMessage(const mg_connection*, const char* message) {
  fprintf(stderr, "isapi-host: %s\n", message);
  return 1;
}

// Loads the module and asks it for its version. Prints what it announced.
static bool StartModule(HostContext* host) {
  std::string error;
  if (!LoadIsapiModule(host->Options.ModulePath, &host->Module, &error)) {
    fprintf(stderr, "isapi-host: %s\n", error.c_str());
    return false;
  }
  HSE_VERSION_INFO version = {};
  if (!host->Module.GetExtensionVersion(&version)) {
    fprintf(stderr, "isapi-host: module %s refused to start: GetExtensionVersion returned FALSE\n",
            host->Options.ModulePath.c_str());
    UnloadIsapiModule(&host->Module);
    return false;
  }
  version.lpszExtensionDesc[sizeof version.lpszExtensionDesc - 1] = '\0';
  printf("isapi-host: module %s: \"%s\", ISAPI version %u.%u\n", host->Options.ModulePath.c_str(),
         version.lpszExtensionDesc, version.dwExtensionVersion >> 16,
         version.dwExtensionVersion & 0xFFFFu);
  fflush(stdout);
  return true;
}

// Resolves the --static folder to an absolute path without a trailing "/".
static bool StartStatic(HostContext* host) {
  char resolved[PATH_MAX];
  struct stat info;
  if (realpath(host->Options.StaticDir.c_str(), resolved) == nullptr ||
      stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
    fprintf(stderr, "isapi-host: --static %s is not a folder\n", host->Options.StaticDir.c_str());
    return false;
  }
  host->Options.StaticDir = resolved;
  if (host->Options.StaticDir == "/") host->Options.StaticDir.clear();
  printf("isapi-host: serving the folder %s\n", resolved);
  return true;
}

// Opens and closes a connection to the listening socket. civetweb's accept
// loop looks at its stop flag only between waits of two seconds; a
// connection ends the wait.
static void WakeListener(const std::string& listenHost, int port) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(listenHost.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    connect(fd, found->ai_addr, found->ai_addrlen);
    close(fd);
  }
  freeaddrinfo(found);
}

// Stops the server once the requests in progress have finished (at most a
// minute): civetweb cuts off the reads and writes of requests still running
// when it stops. Requests that arrive meanwhile get 503.
static void StopServer(const HostContext& host, mg_context* server, int port, int signalNumber) {
  host.Stopping = true;
  printf("isapi-host: stopping (%s)\n", signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
  fflush(stdout);
  for (int i = 0; i < 6000 && host.InProgress > 0; ++i) usleep(10000);
  const std::string& listenHost = host.Options.ListenHost;
  std::atomic<bool> stopped(false);
  std::thread stopper([&]() {
    mg_stop(server);
    stopped = true;
  });
  for (int i = 0; i < 100 && !stopped; ++i) {
    usleep(50000);
    if (!stopped) WakeListener(listenHost, port);
  }
  stopper.join();
}

// The host authenticates nobody. Without an authorization handler civetweb
// looks for a password file (/.htpasswd) on every request.
static int AuthorizeEveryone(mg_connection*, void*) { return 1; }

static mg_context* StartServer(HostContext* host, int* boundPort) {
  const HostOptions& options = host->Options;
  const std::string listen = options.ListenHost + ":" + std::to_string(options.ListenPort);
  const std::string threads = std::to_string(options.Threads);
  const std::string queue = std::to_string(options.Threads * 4);
  const std::string maxHead = std::to_string(kMaxRequestHead);
  const char* config[] = {"listening_ports", listen.c_str(), "num_threads", threads.c_str(),
                          "connection_queue", queue.c_str(), "listen_backlog", "1024",
                          // The host decodes the path itself, as IIS does, and keeps the raw one.
                          "decode_url", "no",
                          // Kept only after a header call that asks for it and a reply
                          // whose end the client can find (extension_call.cpp); an
                          // extension's raw reply closes the connection.
                          "enable_keep_alive", "yes", "keep_alive_timeout_ms", "5000",
                          // Each WriteClient goes out at once.
                          "tcp_nodelay", "1", "max_request_size", maxHead.c_str(),
                          "request_timeout_ms", "30000", nullptr};
  mg_callbacks callbacks = {};
  callbacks.log_message = LogCivetwebMessage;
  mg_context* server = mg_start(&callbacks, nullptr, config);
  if (server == nullptr) {
    fprintf(stderr, "isapi-host: cannot listen on %s\n", listen.c_str());
    return nullptr;
  }
  mg_set_request_handler(
      server, "/", options.StaticDir.empty() ? HandleModuleRequest : HandleStaticRequest, host);
  mg_set_auth_handler(server, "/", AuthorizeEveryone, nullptr);
  mg_server_port ports[4];
  const int count = mg_get_server_ports(server, 4, ports);
  const int port = count > 0 ? ports[0].port : static_cast<int>(options.ListenPort);
  *boundPort = port;
  printf("isapi-host: listening on http://%s:%d/\n", options.ListenHost.c_str(), port);
  fflush(stdout);
  return server;
}

// Waits for SIGINT or SIGTERM. Meanwhile, once a quarter second has passed
// with no request in progress and none finished, it hands the memory that
// served the last requests back to the system: the allocator keeps freed
// large replies for reuse, so a host that has relayed large replies would
// otherwise stay that large. Under load it never runs, so the next large
// reply finds its memory ready.
static void WaitForStopSignal(const HostContext& host, const sigset_t& stopSignals,
                              int* signalNumber) {
  const struct timespec tick = {0, 250 * 1000 * 1000};
  uint64_t seen = host.Finished;
  uint64_t released = seen;
  for (;;) {
    const int caught = sigtimedwait(&stopSignals, nullptr, &tick);
    if (caught > 0) {
      *signalNumber = caught;
      return;
    }
    const uint64_t finished = host.Finished;
    if (finished == seen && finished != released && host.InProgress == 0) {
      malloc_trim(0);
      released = finished;
    }
    seen = finished;
  }
}

int main(int argc, char** argv) {
  HostContext host;
  std::string error;
  switch (ParseHostOptions(argc, argv, &host.Options, &error)) {
    case OptionsHelp:
      fputs(HostUsage(), stdout);
      return 0;
    case OptionsBad:
      fprintf(stderr, "isapi-host: %s\n%s", error.c_str(), HostUsage());
      return 2;
    case OptionsOk:
      break;
  }
  if (!host.Options.TlsCert.empty()) {
    fprintf(stderr, "isapi-host: --tls is served by the nginx host only\n");
    return 2;
  }
  host.SoftwareName = kSoftware;

  // Every thread but this one runs with the stop signals blocked; this one
  // waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A shell starts background jobs with SIGINT ignored; the host wants it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);

  // One allocator pool for every thread: what a request frees is at once
  // there for any other, so the memory held follows the replies in flight
  // rather than the number of workers, and an idle host can hand all of it
  // back (WaitForStopSignal).
  mallopt(M_ARENA_MAX, 1);

  const bool serveModule = host.Options.StaticDir.empty();
  if (!(serveModule ? StartModule(&host) : StartStatic(&host))) return 1;
  mg_init_library(0);
  int port = 0;
  mg_context* server = StartServer(&host, &port);
  if (server == nullptr) {
    if (serveModule) {
      host.Module.TerminateExtension(HSE_TERM_MUST_UNLOAD);
      UnloadIsapiModule(&host.Module);
    }
    mg_exit_library();
    return 1;
  }

  int signalNumber = 0;
  WaitForStopSignal(host, stopSignals, &signalNumber);
  std::thread([stopSignals]() {
    int again = 0;
    sigwait(&stopSignals, &again);
    fprintf(stderr, "isapi-host: second signal, leaving without waiting for requests\n");
    _exit(1);
  }).detach();

  StopServer(host, server, port, signalNumber);
  if (serveModule) {
    host.Module.TerminateExtension(HSE_TERM_MUST_UNLOAD);
    UnloadIsapiModule(&host.Module);
  }
  mg_exit_library();
  printf("isapi-host: stopped\n");
  fflush(stdout);
  return 0;
}
