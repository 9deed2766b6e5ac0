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
  std::string User, Group;  // nginx's workers run as these; empty: as the launcher
};

// The longest parameter nginx's configuration reader takes, quotes included.
const size_t NginxLongestParameter = 4095;

// The text of nginx.conf for options (paths in options already absolute).
std::string NginxConfig(const HostOptions& options, const NginxSetup& setup);

// The first option whose value, as the configuration quotes it, is longer
// than nginx takes (its name, such as "--script-name"), or empty. *length
// gets that quoted length.
std::string TooLongOption(const HostOptions& options, size_t* length);

#endif
