# Installs Debian packages that are missing: `need_packages pkg...`.
# apt-get update runs at most once per machine run (marked under /tmp), and
# nothing is installed when every package is already there. Another install
# under way (a second test run, say) is waited for rather than failed.
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  case " ${missing[*]} " in
    *":i386 "*)
      dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
      rm -f /tmp/dralin-apt-updated ;;
  esac
  if [ ! -e /tmp/dralin-apt-updated ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -q >&2 && touch /tmp/dralin-apt-updated
  fi
  echo "installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}" >&2
}

# The packages of the Linux build and its tests.
need_build_packages() {
  need_packages build-essential cmake pkg-config libgtest-dev libgmock-dev libasio-dev libssl-dev openssl curl python3 nginx nginx-dev
}

# Parallel jobs for builds: the machine's cores, at most 4.
build_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  [ "$n" -gt 4 ] && n=4
  echo "$n"
}
