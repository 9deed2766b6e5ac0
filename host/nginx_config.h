// The nginx configuration that serves the host's options.
#ifndef ISAPI_HOST_NGINX_CONFIG_H
#define ISAPI_HOST_NGINX_CONFIG_H

#include <string>

#include "options.h"

struct NginxSetup {
  std::string Folder;       // private folder: temporary files, the pid file
  std::string ModuleSo;     // ngx_http_isapi_module.so
  std::string ListenText;   // "127.0.0.1:8000" or "[::1]:8000", the bound address
  std::string MimeTypes;    // nginx's mime.types, for --static
  bool RunAsRoot = false;   // the launcher runs as root
};

// The text of nginx.conf for options (paths in options already absolute).
std::string NginxConfig(const HostOptions& options, const NginxSetup& setup);

#endif
