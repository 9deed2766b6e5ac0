#include "nginx_config.h"

#include <cstdio>
#include <cstring>
#include <utility>

extern char** environ;

// nginx's workers keep only the variables named by "env": the extension
// sees the launcher's whole environment, as it would in any other host.
static std::string PassEnvironment() {
  std::string text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = strchr(*entry, '=');
    if (equals == nullptr || equals == *entry) continue;
    const std::string name(*entry, static_cast<size_t>(equals - *entry));
    if (name == "NGINX" || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                  "0123456789_") != std::string::npos) {
      continue;
    }
    text += "env " + name + ";\n";
  }
  return text;
}

// nginx takes a string in double quotes with backslash escapes.
static std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string TooLongOption(const HostOptions& options, size_t* length) {
  // The script name stands in the configuration also with a "/" added.
  const std::pair<const char*, std::string> values[] = {
      {"MODULE", options.ModulePath},         {"--script-name", options.ScriptName + "/"},
      {"--static", options.StaticDir},        {"--tls CERT", options.TlsCert},
      {"--tls KEY", options.TlsKey},          {"--user", options.User}};
  for (const auto& [name, value] : values) {
    *length = Quoted(value).size();
    if (*length > NginxLongestParameter) return name;
  }
  return "";
}

// The location that runs the module: the prefix itself and every path
// below it, or every path when there is no prefix.
static std::string ModuleLocations(const HostOptions& options) {
  const std::string body = " { isapi " + Quoted(options.ModulePath) + "; isapi_thread_pool isapi; }\n";
  if (options.ScriptName.empty()) return "    location /" + body;
  return "    location = " + Quoted(options.ScriptName) + body +
         "    location ^~ " + Quoted(options.ScriptName + "/") + body +
         "    location / { return 404; }\n";
}

// A folder: GET, HEAD and POST get the file (a form may post to a page;
// nginx's static files answer POST with 405, which the error page turns
// into the file), other methods 405.
static std::string StaticLocations(const HostOptions& options, const NginxSetup& setup) {
  return "    root " + Quoted(options.StaticDir.empty() ? "/" : options.StaticDir) + ";\n"
         "    include " + Quoted(setup.MimeTypes) + ";\n"
         "    charset utf-8;\n"
         "    absolute_redirect off;\n"
         "    if ($request_method !~ ^(GET|HEAD|POST)$) { return 405; }\n"
         "    location / {\n"
         "      if ($request_method = POST) { error_page 405 =200 $uri; }\n"
         "    }\n";
}

std::string NginxConfig(const HostOptions& options, const NginxSetup& setup) {
  const bool tls = !options.TlsCert.empty();
  const std::string& dir = setup.Folder;
  std::string text;
  text += "# Written by isapi-host for one run; the folder goes when it stops.\n";
  text += "load_module " + Quoted(setup.ModuleSo) + ";\n";
  // Started as root, nginx's master stays root (it holds the listening
  // socket and the logs) and its workers take this user.
  if (!setup.User.empty()) text += "user " + Quoted(setup.User) + " " + Quoted(setup.Group) + ";\n";
  text += "daemon off;\n"
          "master_process on;\n";
  // Each worker is an event loop with its own pool of threads for the
  // extension and its own copy of the extension. One by default: an
  // extension written for IIS expects one process (a web garden is a
  // choice there too).
  text += "worker_processes " + std::to_string(options.Workers) +
          ";\n"
          // nginx's own log goes to the launcher (descriptor 3, a pipe);
          // the access lines and the extension's output go straight to
          // the launcher's standard error, which nginx has as its own.
          "error_log /dev/fd/3 notice;\n";
  text += PassEnvironment();
  text += "pid " + Quoted(dir + "/nginx.pid") + ";\n";
  // Requests in progress finish at a stop, for at most a minute.
  text += "worker_shutdown_timeout 60s;\n";
  text += "thread_pool isapi threads=" + std::to_string(options.Threads) +
          " max_queue=" + std::to_string(options.Threads * 4) + ";\n";
  // A request that waits on the extension's event loop holds a client
  // connection and a descriptor of the extension's own (its target's), so
  // long polls and event streams count by the thousand: room for 16,384
  // connections a worker, and the descriptors they need.
  text += "worker_rlimit_nofile 65536;\n";
  text += "events { worker_connections 16384; }\n";
  text += "http {\n";
  text += "  log_format isapi '$isapi_time $remote_addr:$remote_port $request_method $request_uri "
          "$isapi_status $bytes_sent ${isapi_ms}ms';\n"
          "  access_log /dev/stderr isapi;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text += std::string("  ") + kind + "_temp_path " + Quoted(dir + "/" + kind) + ";\n";
  }
  char maxBody[32];
  snprintf(maxBody, sizeof maxBody, "%llu", static_cast<unsigned long long>(options.MaxBody));
  text += std::string("  client_max_body_size ") + maxBody + ";\n";
  // The extension reads ahead 48 KiB; bodies larger than this go to a
  // temporary file, which the extension's thread reads.
  text += "  client_body_buffer_size 64k;\n";
  // The path as sent: "//" stays (IIS keeps it too).
  text += "  merge_slashes off;\n";
  text += "  server_tokens off;\n"
          "  default_type application/octet-stream;\n"
          "  tcp_nodelay on;\n";
  text += "  server {\n";
  text += "    listen " + setup.ListenText + (tls ? " ssl http2" : "") + ";\n";
  text += "    server_name _;\n";
  if (tls) {
    text += "    ssl_certificate " + Quoted(options.TlsCert) + ";\n";
    text += "    ssl_certificate_key " + Quoted(options.TlsKey) + ";\n";
  }
  text += options.StaticDir.empty() ? ModuleLocations(options) : StaticLocations(options, setup);
  text += "  }\n}\n";
  return text;
}
