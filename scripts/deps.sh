#!/usr/bin/env bash
# Installs everything the build and the test tiers need, and only what is missing, so that
# a Debian 12 machine needs nothing else done by hand once it has a new enough Node.js
# (Debian 12's own is too old). The package names are Debian 12's: the only release this
# has been run on.
#
# Run it as your own user: only the Debian package install needs root, and it goes through
# sudo when something is missing. Everything else (the front-end packages, and the builds
# that follow it) stays yours. As root (CI, a container) apt-get runs directly.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
uid=$(id -u)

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
  # front-end page tests (Node.js itself is checked below: it may come from outside Debian)
  chromium
)

# What the pages' build tools accept, from the engines in frontend/package-lock.json:
# Vite 8 and Rolldown need ^20.19.0 || >=22.12.0, and Vitest 4 leaves out 21 and 23.
readonly node_wanted="20.19 or a later 20, 22.12 or a later 22, or 24 and later"
node_fits() {  # node_fits VERSION: v20.19.0, 20.19.2+dfsg-1, 1:22.12.0-1nodesource1
  local v=${1#v}
  v=${v#*:}
  [[ $v =~ ^([0-9]+)\.([0-9]+) ]] || return 1
  local major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]}
  ((major == 20 && minor >= 19 || major == 22 && minor >= 12 || major >= 24))
}
node_version() { if command -v node >/dev/null 2>&1; then node --version 2>/dev/null || true; fi; }
# apt's answers that are read here are asked for untranslated: apt speaks the user's language,
# and "Candidate:" is "Installationskandidat:" in German.
apt_query() { LC_ALL=C apt-cache "$@"; }
nodejs_candidate() {  # apt's candidate for Debian's nodejs package, empty when it knows none
  apt_query policy nodejs 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }'
}

die() {
  local line
  for line; do echo "deps: $line" >&2; done
  exit 1
}

# A file that an earlier run as root (`sudo make test`) left in the build's own folders
# cannot be written again by the user: the build would stop deep inside ninja or npm
# ("Error writing to build log: Permission denied"). Root writes anything, so only a run
# as another user looks.
if ((uid != 0)); then
  build=${BUILD:-build}
  [[ $build == /* ]] || build=$here/$build
  foreign=() owner=
  for dir in "$here"/build* "$build" "$here/frontend/node_modules" "$here/frontend/dist" "$here/frontend/test-results"; do
    [[ -d $dir ]] || continue
    [[ " ${foreign[*]} " == *" $dir "* ]] && continue
    other=$(find "$dir" ! -user "$uid" -printf '%u\n' -quit 2>/dev/null)
    [[ -n $other ]] && foreign+=("$dir") owner=$other
  done
  if ((${#foreign[@]})); then
    die "these folders hold files owned by $owner, not by you (left by a run as root or with sudo):" \
        "  ${foreign[*]#"$here/"}" \
        "give them back to yourself, then run this again:" \
        "  sudo chown -R $(id -un): ${foreign[*]}"
  fi
fi

# Stops a user's run that cannot get root: what is missing, and the one command that
# installs all of it as root, so that the next run goes through.
needs_root() {  # needs_root WHY
  local lines=() all=("${missing[@]}" "${node_unsure[@]}")
  ((${#missing[@]} == 0)) || lines+=("missing Debian packages: ${missing[*]}")
  if ((${#node_unsure[@]})); then
    lines+=("missing Node.js $node_wanted${node_unsure[1]:+, with npm}: this machine has $found, and apt knows no nodejs package before its package lists are read, so whether apt's fits is not known")
  fi
  lines+=("installing them needs root, and $1; as root, run:"
          "  apt-get update && apt-get install --no-install-recommends ${all[*]}")
  if ((${#node_unsure[@]})); then
    lines+=("but if apt's nodejs is too old (Debian 12's own is 18), install a newer Node.js with npm instead of ${node_unsure[*]}, for example NodeSource's nodejs package (https://github.com/nodesource/distributions)")
  fi
  die "${lines[@]}" "then run this again"
}
# Runs apt-get as root: directly as root, else through sudo. When apt-get itself fails
# (a package it does not know, the network, a lock held past the timeout), root is not what
# is missing: that is said, after apt-get's own message.
apt_as_root() {
  local status=0 how=
  if ((uid == 0)); then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@" || status=$?
  elif ! command -v sudo >/dev/null 2>&1; then
    needs_root "sudo is not installed"
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@" || status=$?
    # sudo exits 1 when it runs nothing (not allowed, a wrong password, no terminal to ask
    # on); apt-get's own failures are 100.
    ((status != 1)) || needs_root "sudo refused to run apt-get"
    how=", run as root through sudo,"
  fi
  ((status == 0)) || die "apt-get $1$how failed (exit $status); its own message above says why"
}
lists_updated=0
update_lists() {
  ((lists_updated)) && return
  apt_as_root update -qq
  lists_updated=1
}

# One query for all of them: a package that is not installed is missing.
mapfile -t missing < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk -v wanted="${packages[*]}" '$NF == "installed" { have[$1] = 1 }
    END { n = split(wanted, w, " "); for (i = 1; i <= n; i++) if (!(w[i] in have)) print w[i] }')

# Node.js and npm may come from anywhere (NodeSource, nvm, a tarball); only when the one on
# PATH is too old or absent is Debian's nodejs installed, and only a new enough one.
# Debian 12's own is 18, so there it stops and says what to do.
# While apt's lists are read for nodejs, a user's run that cannot get root names Debian's
# nodejs (and npm) with the rest: apt's may fit, and one round as root should do.
node_unsure=()
have=$(node_version)
if ! node_fits "$have"; then
  found="no Node.js"
  [[ -z $have ]] || found="Node.js ${have#v} ($(command -v node))"
  candidate=$(nodejs_candidate)
  if [[ -z $candidate ]]; then
    echo "deps: apt knows no nodejs package yet; reading its package lists"
    node_unsure=(nodejs)
    command -v npm >/dev/null 2>&1 || node_unsure+=(npm)
    update_lists
    node_unsure=()
    candidate=$(nodejs_candidate)
  fi
  if ! node_fits "$candidate"; then
    die "the pages' build tools need Node.js $node_wanted;" \
        "this machine has $found, and apt's candidate for nodejs is ${candidate:-none} (Debian 12's own is 18)." \
        "Install a newer Node.js with npm, for example NodeSource's nodejs package for Node.js 20 or 22" \
        "(https://github.com/nodesource/distributions), then run this again."
  fi
  missing+=(nodejs)
  # Debian's nodejs comes without npm; NodeSource's has it built in and conflicts with Debian's.
  if ! command -v npm >/dev/null 2>&1 &&
     ! apt_query show --no-all-versions nodejs 2>/dev/null | grep -Eq '^Provides:(.*[ ,])?npm([ ,(]|$)'; then
    missing+=(npm)
  fi
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  if ((uid == 0)); then
    echo "deps: installing ${missing[*]}"
  elif command -v sudo >/dev/null 2>&1; then
    echo "deps: installing ${missing[*]} through sudo (only the package install runs as root)"
  fi
  update_lists
  apt_as_root install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "deps: all Debian packages present"
fi

# What a newer one installed here may not reach: an older node earlier on PATH.
have=$(node_version)
if ! node_fits "$have" || ! command -v npm >/dev/null 2>&1; then
  die "the pages' build tools need Node.js $node_wanted with npm;" \
      "the node on PATH is ${have:-missing}${have:+ ($(command -v node))}, npm is $(command -v npm || echo missing)."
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
