// isapi-host: serves HTTP through an ISAPI extension module (or a
// folder) by running nginx with ngx_http_isapi_module.
//
// It binds the listening socket itself (so that port 0 works and a busy port
// is reported before anything starts), writes an nginx configuration for its
// options into a private folder, and runs nginx in the foreground with the
// socket handed over the way nginx inherits sockets (the NGINX variable).
// nginx writes the access lines and the extension its own output straight
// to the launcher's standard error; nginx's log comes back through a pipe:
// its notices tell when the module has started, its warnings and errors are
// passed on.
//
// SIGINT or SIGTERM: nginx stops gracefully (requests in progress finish,
// then TerminateExtension runs in the worker); a second signal stops it at
// once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>

#include "nginx_config.h"
#include "options.h"

extern char** environ;

namespace {

// What the launcher waits for next.
enum LauncherState { Starting, Running, Stopping, Failed };

struct Launcher {
  HostOptions Options;
  NginxSetup Setup;
  pid_t Nginx = -1;
  int Output = -1;  // read end of nginx's standard error
  LauncherState State = Starting;
  bool ServeModule = true;
  bool WorkerFailed = false;  // a worker ended by a signal or a failing status
  std::string Pending;  // an unfinished line from nginx
  std::string Printable;  // the address as printed
};

void WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void Say(const std::string& line) {
  WriteLine(1, "isapi-host: " + line);
}

void Complain(const std::string& line) {
  WriteLine(2, "isapi-host: " + line);
}

// path made absolute against the working folder, symbolic links kept (the
// module is named as the user gave it).
std::string Absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

bool IsFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The folder of this program.
std::string OwnFolder() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string path = self;
  return path.substr(0, path.rfind('/'));
}

// nginx and its module: the module beside this program (the build folder),
// else where Debian keeps it; nginx where ISAPI_HOST_NGINX says, else where
// Debian keeps it.
bool FindNginx(std::string* nginx, std::string* moduleSo) {
  const std::string here = OwnFolder() + "/ngx_http_isapi_module.so";
  *moduleSo = IsFile(here) ? here : "/usr/lib/nginx/modules/ngx_http_isapi_module.so";
  const char* named = getenv("ISAPI_HOST_NGINX");
  *nginx = named != nullptr && *named != '\0' ? named : "/usr/sbin/nginx";
  if (!IsFile(*nginx)) {
    Complain("nginx is not installed (" + *nginx + ")");
    return false;
  }
  if (!IsFile(*moduleSo)) {
    Complain("the nginx module is missing (" + *moduleSo + ")");
    return false;
  }
  return true;
}

// The user and group nginx's workers run as, when the launcher runs as root:
// --user, else ISAPI_HOST_USER, else www-data (Debian's web server user),
// else nobody; the group is the user's own. Started as another user, the
// workers are that user, and --user may only name it.
bool ChooseUser(Launcher* launcher) {
  const bool root = geteuid() == 0;
  std::string name = launcher->Options.User;
  const char* fromEnvironment = getenv("ISAPI_HOST_USER");
  if (name.empty() && root && fromEnvironment != nullptr) name = fromEnvironment;
  if (name.empty() && !root) return true;
  const passwd* user = nullptr;
  if (!name.empty()) {
    user = getpwnam(name.c_str());
    if (user == nullptr) {
      Complain("--user: no user '" + name + "'");
      return false;
    }
  } else {
    user = getpwnam("www-data");
    if (user == nullptr) user = getpwnam("nobody");
    if (user == nullptr) {
      Complain("neither www-data nor nobody is a user here: name one with --user");
      return false;
    }
  }
  if (!root) {
    if (user->pw_uid == geteuid()) return true;
    Complain("--user " + name + ": only isapi-host started as root runs its workers as another user");
    return false;
  }
  const group* own = getgrgid(user->pw_gid);
  launcher->Setup.User = user->pw_name;
  launcher->Setup.Group = own != nullptr ? own->gr_name : std::to_string(user->pw_gid);
  return true;
}

// Binds and listens on the --listen address; fills in the address text for
// nginx's listen directive and the one to print. Returns the socket or -1.
int OpenListener(Launcher* launcher) {
  const HostOptions& options = launcher->Options;
  const std::string where = options.ListenHost + ":" + std::to_string(options.ListenPort);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.ListenPort);
  const int rc = getaddrinfo(options.ListenHost.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    Complain("cannot listen on " + where + ": " + gai_strerror(rc));
    return -1;
  }
  // Non-blocking, as nginx makes the sockets it opens itself (it leaves an
  // inherited one as it is): with several workers, one woken for a
  // connection that another took would otherwise wait in accept, its event
  // loop stopped, until the next client came.
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (found->ai_family == AF_INET6 &&
       setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
    Complain("cannot listen on " + where + ": " + strerror(errno));
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return -1;
  }
  freeaddrinfo(found);
  sockaddr_storage bound = {};
  socklen_t size = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  char text[INET6_ADDRSTRLEN] = "";
  unsigned boundPort = 0;
  if (bound.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    boundPort = ntohs(in6->sin6_port);
    launcher->Setup.ListenText = std::string("[") + text + "]:" + std::to_string(boundPort);
  } else {
    const auto* in4 = reinterpret_cast<sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    boundPort = ntohs(in4->sin_port);
    launcher->Setup.ListenText = std::string(text) + ":" + std::to_string(boundPort);
  }
  const bool ipv6 = bound.ss_family == AF_INET6;
  const std::string shown = ipv6 && options.ListenHost.find(':') != std::string::npos
                                ? "[" + options.ListenHost + "]"
                                : options.ListenHost;
  launcher->Printable = std::string(options.TlsCert.empty() ? "http" : "https") + "://" + shown +
                        ":" + std::to_string(boundPort) + "/";
  return fd;
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && ok;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveFolder(const std::string& folder) {
  if (!folder.empty()) nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The descriptor on which nginx writes its own log, read by the launcher.
const int kNginxLog = 3;

// Starts nginx with the listening socket, the launcher's standard output and
// error as its own, and its log on a pipe.
bool StartNginx(Launcher* launcher, const std::string& nginx, int listener,
                const sigset_t& blocked) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  const std::string config = launcher->Setup.Folder + "/nginx.conf";
  const std::string logPath = "/dev/fd/" + std::to_string(kNginxLog);
  // nginx opens the access log as a file in append mode: a file that the
  // launcher's standard error was opened on without it would be written
  // over by the launcher's own lines.
  // A socket (systemd's journal) cannot be opened as a file at all, nor a
  // file that the launcher's user may not open itself (a root shell's
  // redirection after a change of user): then everything nginx writes comes
  // through the pipe, and the launcher passes it on.
  struct stat info;
  const int reopened = open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_CLOEXEC);
  const bool relay = reopened < 0 || (fstat(2, &info) == 0 && S_ISSOCK(info.st_mode));
  if (reopened >= 0) close(reopened);
  if (fstat(2, &info) == 0 && S_ISREG(info.st_mode)) {
    fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_APPEND);
  }
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Its own process group: a Ctrl-C in the terminal reaches the launcher,
    // which stops nginx gracefully (nginx takes SIGINT as "stop at once").
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (listener == kNginxLog) listener = dup(listener);
    if (out[1] != kNginxLog) dup2(out[1], kNginxLog);
    if (relay) dup2(kNginxLog, 2);
    fcntl(kNginxLog, F_SETFD, 0);
    fcntl(listener, F_SETFD, 0);
    const std::string inherited = "NGINX=" + std::to_string(listener) + ";";
    putenv(const_cast<char*>(inherited.c_str()));
    execl(nginx.c_str(), "nginx", "-p", launcher->Setup.Folder.c_str(), "-c", config.c_str(), "-e",
          logPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  launcher->Nginx = pid;
  launcher->Output = out[0];
  return true;
}

// The text after "prefix" up to the next '"', or empty.
std::string Quote(const std::string& line, size_t from) {
  const size_t end = line.find('"', from);
  return end == std::string::npos ? std::string() : line.substr(from, end - from);
}

// One line of nginx's standard error. Error-log lines look like
// "2026/12/23 17:59:56 [notice] 10466#10466: message"; before the log is
// open nginx writes "nginx: [emerg] message".
void HandleLine(Launcher* launcher, const std::string& line) {
  std::string level, message;
  if (line.size() > 21 && line[4] == '/' && line[7] == '/' && line[20] == '[') {
    const size_t close = line.find(']', 20);
    const size_t colon = line.find(": ", close);
    if (close != std::string::npos && colon != std::string::npos) {
      level = line.substr(21, close - 21);
      message = line.substr(colon + 2);
    }
  } else if (line.rfind("nginx: [", 0) == 0) {
    const size_t close = line.find(']');
    level = line.substr(8, close - 8);
    message = line.substr(close + 2);
  }
  if (level.empty()) {
    WriteLine(2, line);  // an access line, or the extension's own output
    return;
  }
  // The master's record of a worker that ended: by a signal (an alert), or
  // with a status (a notice), which is 0 only at a stop. Requests it had
  // were lost; the launcher ends with a failing status.
  const bool byWorker = message.rfind("worker process ", 0) == 0;
  const bool signalled = message.find(" exited on signal ") != std::string::npos;
  const bool status = message.find(" exited with code ") != std::string::npos;
  const bool failed = byWorker && (signalled || (status && message.substr(message.size() - 2) != " 0"));
  if (failed) {
    launcher->WorkerFailed = true;
    Complain(message);
    return;
  }
  if (level == "notice" || level == "info" || level == "debug") {
    static const char kStarted[] = "ISAPI extension \"";
    // Every worker starts the extension; the first one is reported.
    if (message.rfind(kStarted, 0) == 0 && launcher->ServeModule &&
        launcher->State == Starting) {
      const std::string path = Quote(message, sizeof kStarted - 1);
      Say("module " + path + message.substr(sizeof kStarted - 1 + path.size() + 1));
    }
    const bool ready = launcher->ServeModule ? message.rfind(kStarted, 0) == 0
                                             : message.rfind("start worker process ", 0) == 0;
    if (ready && launcher->State == Starting) {
      launcher->State = Running;
      Say("listening on " + launcher->Printable);
    }
    return;
  }
  Complain(message);
  // A worker that cannot start its extension leaves for good.
  if (message.find("exited with fatal code") != std::string::npos && launcher->State != Stopping) {
    launcher->State = Failed;
    kill(launcher->Nginx, SIGTERM);
  }
}

void ReadOutput(Launcher* launcher, bool* ended) {
  char buffer[65536];
  const ssize_t n = read(launcher->Output, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    if (!launcher->Pending.empty()) HandleLine(launcher, launcher->Pending);
    launcher->Pending.clear();
    *ended = true;
    return;
  }
  launcher->Pending.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  for (size_t end; (end = launcher->Pending.find('\n', start)) != std::string::npos;
       start = end + 1) {
    HandleLine(launcher, launcher->Pending.substr(start, end - start));
  }
  launcher->Pending.erase(0, start);
}

// Runs until nginx has ended; returns the exit status of the launcher.
int Supervise(Launcher* launcher, int signals) {
  bool ended = false;
  int stopSignals = 0;
  while (!ended) {
    pollfd fds[2] = {{launcher->Output, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signals, &info, sizeof info) == sizeof info) {
        ++stopSignals;
        if (stopSignals == 1 && launcher->State != Failed) {
          Say(std::string("stopping (") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") + ")");
          launcher->State = Stopping;
          kill(launcher->Nginx, SIGQUIT);  // graceful
        } else {
          Complain("second signal, leaving without waiting for requests");
          kill(launcher->Nginx, SIGTERM);
          launcher->State = Failed;
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadOutput(launcher, &ended);
  }
  int status = 0;
  while (waitpid(launcher->Nginx, &status, 0) < 0 && errno == EINTR) {
  }
  if (launcher->State == Stopping && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    Say("stopped");
    if (launcher->WorkerFailed) {
      Complain("a worker process ended abnormally while serving");
      return 1;
    }
    return 0;
  }
  if (launcher->State == Starting || launcher->State == Running) {
    Complain("nginx ended (" +
             (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))) +
             ")");
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Launcher launcher;
  std::string error;
  switch (ParseHostOptions(argc, argv, &launcher.Options, &error)) {
    case OptionsHelp:
      fputs(HostUsage(), stdout);
      return 0;
    case OptionsBad:
      fprintf(stderr, "isapi-host: %s\n%s", error.c_str(), HostUsage());
      return 2;
    case OptionsOk:
      break;
  }
  HostOptions& options = launcher.Options;
  launcher.ServeModule = options.StaticDir.empty();
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);

  std::string nginx;
  if (!FindNginx(&nginx, &launcher.Setup.ModuleSo)) return 1;
  launcher.Setup.MimeTypes = "/etc/nginx/mime.types";
  if (!ChooseUser(&launcher)) return 1;
  if (launcher.ServeModule) {
    options.ModulePath = Absolute(options.ModulePath);
  } else {
    char resolved[PATH_MAX];
    struct stat info;
    if (realpath(options.StaticDir.c_str(), resolved) == nullptr || stat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
      Complain("--static " + options.StaticDir + " is not a folder");
      return 1;
    }
    options.StaticDir = resolved;
    Say(std::string("serving the folder ") + resolved);
  }
  for (std::string* file : {&options.TlsCert, &options.TlsKey}) {
    if (file->empty()) continue;
    *file = Absolute(*file);
    if (!IsFile(*file)) {
      Complain("--tls: no file " + *file);
      return 1;
    }
  }

  size_t length = 0;
  const std::string tooLong = TooLongOption(options, &length);
  if (!tooLong.empty()) {
    Complain(tooLong + " is too long for nginx's configuration: " + std::to_string(length) +
             " characters there with its quotes and escapes, at most " +
             std::to_string(NginxLongestParameter));
    return 2;
  }

  const int listener = OpenListener(&launcher);
  if (listener < 0) return 1;
  char folder[] = "/tmp/isapi-host.XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    Complain(std::string("cannot make a private folder: ") + strerror(errno));
    return 1;
  }
  launcher.Setup.Folder = folder;
  // Workers of another user reach their temporary folders, which nginx
  // makes theirs, through it; nothing in it is theirs to list or read.
  if (!launcher.Setup.User.empty() && launcher.Setup.User != "root") chmod(folder, 0711);
  int status = 1;
  if (!WriteFile(launcher.Setup.Folder + "/nginx.conf", NginxConfig(options, launcher.Setup))) {
    Complain("cannot write " + launcher.Setup.Folder + "/nginx.conf");
  } else if (!StartNginx(&launcher, nginx, listener, stop)) {
    Complain(std::string("cannot start nginx: ") + strerror(errno));
  } else {
    close(listener);
    status = Supervise(&launcher, signals);
  }
  RemoveFolder(launcher.Setup.Folder);
  return status;
}
