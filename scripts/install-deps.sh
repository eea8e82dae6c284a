#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test, benchmark and run Quillon, and the
# browser console's npm packages (web/node_modules, exactly as web/package-lock.json pins them).
# Idempotent: prints nothing when everything is already present.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VALIJSON_DIR="$ROOT/.deps/valijson"
VALIJSON_CACHE="$ROOT/.deps/cache"
WEB_DIR="$ROOT/web"
NODE_MIN_MAJOR=18

PACKAGES=(
  # build
  g++ cmake make pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libyaml-cpp-dev libspdlog-dev libfmt-dev libmariadb-dev libhiredis-dev
  libssh-dev libssl-dev libgd-dev libcurl4-openssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mariadb-server mariadb-client redis-server redis-tools
  openssh-server openssh-client sshpass wrk nginx-light
  # the balancer in front of two console instances in the cluster tests
  nginx
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes
  clang libclang-rt-14-dev
  # scripts
  curl procps python3 openssl passwd login iproute2
  # scripts/package.sh (dpkg-shlibdeps). Its test verifies the unit with systemd-analyze when
  # systemd is installed; systemd itself is not pulled in for that.
  dpkg-dev lintian  # lintian: the package test fails on its errors and warnings
  # browser tests of the console: Debian's Chromium (no browser is ever downloaded) and a font
  # for the console's Chinese texts
  chromium fonts-wqy-microhei
)
# nodejs and npm build the console; they are added only when no usable node/npm is on PATH,
# since a newer Node from elsewhere (which bundles npm) conflicts with Debian's npm package.

export DEBIAN_FRONTEND=noninteractive
APT_UPDATED=0

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo -E "$@"
  else
    echo "install-deps: not root and sudo is missing; cannot run: $*" >&2
    exit 1
  fi
}

# Runs a command quietly; shows its output only when it fails.
quiet() {
  local log
  log="$(mktemp)"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "install-deps: failed: $*" >&2
    exit 1
  fi
  rm -f "$log"
}

# One dpkg-query call for all packages keeps the "all present" case fast.
missing_packages() {
  local installed
  installed="$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null \
    | awk '$2 ~ /^ii/ {print $1}' || true)"
  local pkg
  for pkg in "${PACKAGES[@]}"; do
    grep -qxF "$pkg" <<<"$installed" || echo "$pkg"
  done
}

apt_update_once() {
  if [[ $APT_UPDATED -eq 0 ]]; then
    echo "install-deps: apt-get update"
    quiet as_root apt-get update -q
    APT_UPDATED=1
  fi
}

# Package postinst scripts would start system services (mariadb, redis, sshd, nginx);
# the test scripts run their own instances on private ports instead. A policy we create is
# removed again on exit, so later installs on this machine start their services as usual.
block_service_starts() {
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    echo "install-deps: creating /usr/sbin/policy-rc.d (no service starts during installs)"
    trap 'as_root rm -f /usr/sbin/policy-rc.d' EXIT
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 755 /usr/sbin/policy-rc.d
  fi
}

node_usable() {
  command -v node >/dev/null && command -v npm >/dev/null || return 1
  local major
  major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null)" || return 1
  [[ "$major" =~ ^[0-9]+$ ]] && ((major >= NODE_MIN_MAJOR))
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages)
  node_usable || missing+=(nodejs npm)
  [[ ${#missing[@]} -eq 0 ]] && return 0
  block_service_starts
  apt_update_once
  echo "install-deps: apt-get install ${missing[*]}"
  quiet as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends "${missing[@]}"
}

# Debian's libvalijson-dev depends on Qt5 and Poco, which the headers never use:
# unpack only the package's files into a build-local prefix.
install_valijson() {
  [[ -f "$VALIJSON_DIR/usr/include/valijson/validator.hpp" ]] && return 0
  if ! apt-cache show libvalijson-dev >/dev/null 2>&1; then
    apt_update_once
  fi
  mkdir -p "$VALIJSON_CACHE"
  rm -f "$VALIJSON_CACHE"/libvalijson-dev_*.deb
  echo "install-deps: downloading libvalijson-dev into .deps/cache"
  # -o APT::Sandbox::User=root: the _apt user may not write into this directory.
  (cd "$VALIJSON_CACHE" && quiet apt-get download -q -o APT::Sandbox::User="$(id -un)" libvalijson-dev)
  echo "install-deps: unpacking valijson headers into .deps/valijson"
  rm -rf "$VALIJSON_DIR.tmp"
  dpkg-deb -x "$VALIJSON_CACHE"/libvalijson-dev_*.deb "$VALIJSON_DIR.tmp"
  rm -rf "$VALIJSON_DIR"
  mv "$VALIJSON_DIR.tmp" "$VALIJSON_DIR"
}

# npm ci only when node_modules is missing or older than the lock file (npm writes its own copy
# of the lock into node_modules). No install scripts run: esbuild's binary comes as an npm
# package of its own, and nothing else needs one.
install_web() {
  [[ -f "$WEB_DIR/package-lock.json" ]] || return 0
  local stamp="$WEB_DIR/node_modules/.package-lock.json"
  [[ -f "$stamp" && ! "$WEB_DIR/package-lock.json" -nt "$stamp" ]] && return 0
  echo "install-deps: npm ci in web/ (the console's packages, as package-lock.json pins them)"
  (cd "$WEB_DIR" && quiet npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  touch "$stamp"
}

install_packages
install_valijson
install_web
