# The Windows builds: `need_windows_packages`, `build_windows_trees [cmake args]`
# (build/win32 and build/win64, Release) and the Wine prefix of the tests
# (`start_wine`, `stop_wine`). Needs deps.sh.

# libasio-dev: the mingw builds take its headers (see src/CMakeLists.txt).
# libgnutls30 (both word sizes): Wine's Schannel, which the DLLs' TLS to the
# target runs on under Wine, is GnuTLS; openssl makes the TLS test's
# certificates.
need_windows_packages() {
  need_packages g++-mingw-w64-i686 g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64 \
    g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 libasio-dev wine wine32:i386 wine64 \
    libgnutls30 libgnutls30:i386 openssl python3
}

build_windows_trees() {
  local bits
  for bits in 32 64; do
    cmake -S . -B "build/win$bits" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-mingw$bits.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DDRALIN_TESTS=OFF -DDRALIN_HOST=OFF "$@" >/dev/null
    cmake --build "build/win$bits" -j "$(build_jobs)"
  done
}

# A prefix of the tests' own, made while both wine32 and wine64 are there, so
# that it runs 32- and 64-bit programs; no Mono or Gecko (nothing to fetch).
start_wine() {
  export WINEPREFIX="$PWD/build/wineprefix" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -e "$WINEPREFIX/.dralin-ready" ]; then
    rm -rf "$WINEPREFIX"
    timeout 300 wineboot -i >/dev/null 2>&1
    touch "$WINEPREFIX/.dralin-ready"
  fi
}

# Ends this prefix's wineserver and every Wine process in it.
stop_wine() {
  [ -n "${WINEPREFIX:-}" ] && timeout 30 wineserver -k 2>/dev/null || true
}
