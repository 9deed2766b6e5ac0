#!/usr/bin/env bash
# Builds ngx_http_isapi_module.so against the installed nginx: Debian's
# nginx-dev ships that nginx's sources and configure flags in
# /usr/share/nginx/src. The sources are copied into OUT (they are not ours to
# write in), configured once with the same flags plus this module (with
# --with-compat, so that Debian's nginx accepts it), and `make modules`
# builds only the module. ISAPI is the folder of isapi.h, the include
# folder of the dralin_isapi interface target (src/isapi).
#   nginx/build-module.sh OUT ISAPI    leaves OUT/ngx_http_isapi_module.so
# MODULE_CC and MODULE_CFLAGS, when set, name another compiler and more flags
# for the module (the sanitizer builds: clang with -fsanitize=...).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: build-module.sh OUT ISAPI" >&2; exit 2; }
module_dir=$(cd "$(dirname "$0")" && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
# Read by the module's config while nginx's configure runs.
NGX_ISAPI_INCLUDE=$(cd "$2" && pwd)
export NGX_ISAPI_INCLUDE
src=/usr/share/nginx/src
[ -x "$src/configure" ] || { echo "build-module: $src/configure missing (install nginx-dev)" >&2; exit 1; }

tree="$out/nginx-src"
stamp="$tree/.configured"
# Configure again whenever the module's config, the nginx sources, the
# include folder or the compiler change.
cc_flags=(${MODULE_CC:+--with-cc="$MODULE_CC"})
want=$( (cat "$module_dir/config" "$src/conf_flags"; echo "$NGX_ISAPI_INCLUDE";
         echo "${MODULE_CC:-} ${MODULE_CFLAGS:-}") | md5sum | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  rm -rf "$tree"
  cp -r "$src" "$tree"
  . "$src/conf_flags"
  (cd "$tree" && ./configure "${NGX_CONF_FLAGS[@]}" "${cc_flags[@]}" --add-dynamic-module="$module_dir" \
      --with-cc-opt="-g -O2 -fPIC -Wall -Werror=implicit-function-declaration ${MODULE_CFLAGS:-}" \
      --with-ld-opt="-fPIC" >"$tree/configure.log" 2>&1) ||
    { tail -n 30 "$tree/configure.log" >&2; exit 1; }
  echo "$want" >"$stamp"
fi
make -s -C "$tree" -f objs/Makefile modules
cp "$tree/objs/ngx_http_isapi_module.so" "$out/ngx_http_isapi_module.so"
