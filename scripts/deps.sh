#!/usr/bin/env bash
# Installs everything the build and the test tiers need, and only what is missing,
# so that a fresh Debian 12 machine needs nothing done by hand.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # build
  build-essential cmake pkg-config ninja-build
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libx11-dev libxtst-dev libxi-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsodium-dev libbrotli-dev brotli libpng-dev
  libcurl4-openssl-dev
  # the Win32 port, built with MinGW-w64 and run under Wine
  g++-mingw-w64-x86-64-posix wine wine64
  # virtual desktop for the X11, runtime and end-to-end tiers
  xvfb xauth x11-utils x11-xserver-utils xdotool openbox xcompmgr trayer dbus-x11
  imagemagick xserver-xorg-core xserver-xorg-video-dummy
  # the end-to-end tier drives the program as a user: the accessibility bus and the
  # system python's modules for it and for X
  python3 python3-gi python3-pyatspi python3-xlib at-spi2-core dbus x11-xkb-utils xkb-data e2fsprogs
  # updates: signatures, and the TLS feed of the tests with its certificates
  minisign libssl-dev openssl
  # fuzzing: libFuzzer and the sanitizers come with clang's runtime; llvm for readable traces
  clang libclang-rt-14-dev llvm
  # front-end page tests (Node.js and npm come with the machine's nodejs package)
  chromium
)

# One query for all of them: a package that is not installed is missing.
missing=()
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '$NF == "installed" { print $1 }' || true)
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "deps: all Debian packages present"
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "deps: npm is missing; install Node.js 20 with npm (the machine's nodejs package) first" >&2
  exit 1
fi

# Front-end packages come from the committed lock file, so every machine gets the same tree.
if [[ -f "$here/frontend/package-lock.json" ]]; then
  stamp="$here/frontend/node_modules/.deps-stamp"
  if [[ ! -f "$stamp" || "$here/frontend/package-lock.json" -nt "$stamp" ]]; then
    echo "deps: npm ci in frontend/"
    (cd "$here/frontend" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
