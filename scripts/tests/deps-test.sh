#!/usr/bin/env bash
# scripts/deps.sh against fake machines: each case runs a copy of it in a tree of its own,
# with a PATH that holds only fakes of apt, dpkg, sudo, id, node and npm and the plain tools
# the script uses, so nothing is installed and the real machine's programs are never seen.
# A fake apt-get refuses to run unless it runs as root, as the real one does.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
real_bash=$BASH
work=$(mktemp -d /tmp/qk-deps-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0 case_name='' case_failed=0
fail() { echo "  FAIL $case_name: $*"; case_failed=1; }

# The plain tools deps.sh and the fakes use, from the real machine, in a folder of their own
# at the end of PATH.
tools=(awk cat chmod cp dirname env find grep mkdir mv rm touch)
mkdir "$work/tools"
for t in "${tools[@]}"; do ln -s "$(command -v "$t")" "$work/tools/$t"; done

# The fakes, copied into each case's $FAKE_BIN. Their state lives in $FAKE_STATE: the log of
# every call, apt's candidate for nodejs, and the packages dpkg reports as not installed.
fakes=$work/fakes
mkdir "$fakes" "$work/installable"
fake() {  # fake FOLDER NAME <BODY
  { echo "#!$real_bash"; cat; } >"$1/$2"
  chmod +x "$1/$2"
}
fake "$fakes" id <<'F'
case $1 in
  -u) echo "$FAKE_UID" ;;
  -un) if ((FAKE_UID == 0)); then echo root; else echo tester; fi ;;
  *) exit 1 ;;
esac
F
fake "$fakes" dpkg-query <<'F'
shift 2  # -W -f=FORMAT
missing=" $(<"$FAKE_STATE/missing") "
for p; do
  if [[ $missing == *" $p "* ]]; then echo "$p unknown ok not-installed"
  else echo "$p install ok installed"; fi
done
F
# apt speaks the user's language, as gettext picks it: LC_ALL, else LC_MESSAGES, else LANG, with
# LANGUAGE first unless that is C. Only what policy prints is translated; show prints the
# package's own fields, which no locale changes.
fake "$fakes" apt-cache <<'F'
c=$(cat "$FAKE_STATE/candidate" 2>/dev/null)
locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}
german=0
[[ $locale == C || $locale == POSIX || ${LANGUAGE:-$locale} != de* ]] || german=1
case "$*" in
  "policy nodejs")
    if ((german)); then
      printf 'nodejs:\n  Installiert:           (keine)\n  Installationskandidat: %s\n  Versionstabelle:\n' "${c:-(keine)}"
    else
      printf 'nodejs:\n  Installed: (none)\n  Candidate: %s\n  Version table:\n' "${c:-(none)}"
    fi ;;
  "show --no-all-versions nodejs")
    [[ -n $c ]] || exit 100
    printf 'Package: nodejs\nVersion: %s\n' "$c"
    [[ -f $FAKE_STATE/provides-npm ]] && echo 'Provides: nodejs-dev, nodejs-doc, nodejs-legacy, npm'
    exit 0 ;;
  *) exit 100 ;;
esac
F
fake "$fakes" apt-get <<'F'
echo "apt-get uid=$FAKE_UID $*" >>"$FAKE_STATE/log"
if ((FAKE_UID != 0)); then
  echo "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)" >&2
  exit 100
fi
if [[ -f $FAKE_STATE/apt-fails ]]; then  # "COMMAND MESSAGE": that command fails with apt's message
  read -r failing message <"$FAKE_STATE/apt-fails"
  [[ " $* " == *" $failing "* ]] && { echo "$message" >&2; exit 100; }
fi
installing=0
for a; do
  case $a in
    update) [[ -f $FAKE_STATE/candidate.after-update ]] && mv "$FAKE_STATE/candidate.after-update" "$FAKE_STATE/candidate" ;;
    install) installing=1 ;;
    -*) ;;
    *)
      ((installing)) || continue
      # installed, so no longer missing to dpkg
      m=" $(<"$FAKE_STATE/missing") "
      echo ${m/ $a / } >"$FAKE_STATE/missing"
      case $a in
        nodejs)
          v=$(cat "$FAKE_STATE/candidate"); v=${v#*:}
          echo "v${v%%[-+~]*}" >"$FAKE_STATE/node-version"
          install_fake node
          [[ -f $FAKE_STATE/provides-npm ]] && install_fake npm ;;
        npm) install_fake npm ;;
      esac ;;
  esac
done
exit 0
F
fake "$fakes" sudo <<'F'
echo "sudo uid=$FAKE_UID $*" >>"$FAKE_STATE/log"
if [[ -f $FAKE_STATE/sudo-refuses ]]; then
  echo "Sorry, user tester is not allowed to execute '$*' as root." >&2
  exit 1
fi
FAKE_UID=0 exec env "$@"
F
# install_fake NAME: puts node or npm on PATH, as a case or a package install does.
fake "$fakes" install_fake <<F
cp "$work/installable/\$1" "\$FAKE_BIN/\$1"
F
fake "$work/installable" node <<'F'
[[ $1 == --version ]] && cat "$FAKE_STATE/node-version"
F
fake "$work/installable" npm <<'F'
echo "npm uid=$FAKE_UID $*" >>"$FAKE_STATE/log"
[[ $1 == ci ]] && mkdir -p node_modules
exit 0
F

# given [uid=N] [node=vX.Y.Z] [npm] [early_node=vX.Y.Z] [candidate=V] [candidate_after_update=V]
#       [provides_npm] [sudo=ok|refuses|absent] [missing="p q"] [apt_fails="COMMAND MESSAGE"]:
#       a fresh tree and machine for one case. early_node is a node in a folder before the one
#       apt installs into; apt_fails makes apt-get's update or install fail as root.
given() {
  case_dir=$work/$case_name
  tree=$case_dir/tree bin=$case_dir/bin state=$case_dir/state early=$case_dir/early
  mkdir -p "$tree/scripts" "$tree/frontend" "$bin" "$state" "$early"
  cp "$repo/scripts/deps.sh" "$tree/scripts/deps.sh"
  cp -R "$fakes/." "$bin/"
  echo '{}' >"$tree/frontend/package-lock.json"
  : >"$state/log"
  : >"$state/missing"
  uid=0
  local arg sudo=ok
  for arg; do
    case $arg in
      uid=*) uid=${arg#uid=} ;;
      node=*) echo "${arg#node=}" >"$state/node-version"; install_in_case node ;;
      npm) install_in_case npm ;;
      early_node=*) printf '#!%s\necho %s\n' "$real_bash" "${arg#early_node=}" >"$early/node"
                    chmod +x "$early/node" ;;
      candidate=*) echo "${arg#candidate=}" >"$state/candidate" ;;
      candidate_after_update=*) echo "${arg#candidate_after_update=}" >"$state/candidate.after-update" ;;
      provides_npm) touch "$state/provides-npm" ;;
      sudo=*) sudo=${arg#sudo=} ;;
      missing=*) echo "${arg#missing=}" >"$state/missing" ;;
      apt_fails=*) echo "${arg#apt_fails=}" >"$state/apt-fails" ;;
      *) echo "given: unknown $arg" >&2; exit 2 ;;
    esac
  done
  case $sudo in
    absent) rm "$bin/sudo" ;;
    refuses) touch "$state/sudo-refuses" ;;
  esac
}
install_in_case() { cp "$work/installable/$1" "$bin/$1"; }

# Every case runs as a German user: an answer of apt's read in the user's language goes wrong.
run_deps() {
  env -i PATH="$early:$bin:$work/tools" LANG=de_DE.UTF-8 FAKE_BIN="$bin" FAKE_STATE="$state" FAKE_UID="$uid" \
    "$real_bash" "$tree/scripts/deps.sh" >"$case_dir/out" 2>"$case_dir/err"
  status=$?
}

expect_status() { ((status == $1)) || fail "exit $status, expected $1; stderr: $(cat "$case_dir/err")"; }
expect_err() { grep -qF -- "$1" "$case_dir/err" || fail "stderr lacks '$1'; stderr: $(cat "$case_dir/err")"; }
expect_err_line() { grep -qxF -- "$1" "$case_dir/err" || fail "stderr lacks the line '$1'; stderr: $(cat "$case_dir/err")"; }
expect_no_err() { ! grep -qF -- "$1" "$case_dir/err" || fail "stderr has '$1'; stderr: $(cat "$case_dir/err")"; }
expect_last_err_line() {
  [[ $(tail -n 1 "$case_dir/err") == "$1" ]] || fail "stderr does not end in the line '$1'; stderr: $(cat "$case_dir/err")"
}
expect_log() { grep -qxF -- "$1" "$state/log" || fail "no call '$1'; calls: $(tr '\n' ';' <"$state/log")"; }
expect_no_log() { ! grep -q -- "$1" "$state/log" || fail "unexpected call matching '$1': $(grep -- "$1" "$state/log" | tr '\n' ';')"; }

check() {  # check NAME: runs the case function case_NAME
  case_name=$1 case_failed=0
  "case_$1"
  if ((case_failed)); then failed=$((failed + 1)); else passed=$((passed + 1)); echo "  ok $1"; fi
}

# How the script calls apt-get, as root.
readonly root_apt="apt-get uid=0 -o DPkg::Lock::Timeout=300"
readonly install="install -y -qq --no-install-recommends"

# --- Node.js ---------------------------------------------------------------------------

# The versions the lock file's Vite 8 and Vitest 4 accept, and those they do not. With no
# nodejs in apt, an unfit one stops the script before anything is installed.
case_node_versions() {
  local row v fits
  for row in v18.19.0:no v20.18.3:no v20.19.0:yes v21.7.3:no v22.11.0:no v22.12.0:yes v23.11.0:no \
             v24.0.0:yes v25.2.1:yes; do
    v=${row%:*} fits=${row#*:}
    case_name=node_versions_$v
    given node="$v" npm
    run_deps
    if [[ $fits == yes ]]; then
      expect_status 0
      expect_log "npm uid=0 ci --no-audit --no-fund --loglevel=error"
    else
      expect_status 1
      expect_err "this machine has Node.js ${v#v} ($bin/node), and"
      expect_no_log "npm uid=0 ci"
    fi
  done
  case_name=node_versions
}

# Debian 12: its own nodejs (18) is no use, installed or not; the script says what is
# needed and where it comes from instead of failing deep inside the pages' build.
case_debian12_old_node() {
  given node=v18.19.0 npm candidate=18.20.4+dfsg-1~deb12u3
  run_deps
  expect_status 1
  expect_err "need Node.js 20.19 or a later 20, 22.12 or a later 22, or 24 and later"
  expect_err "apt's candidate for nodejs is 18.20.4+dfsg-1~deb12u3"
  expect_err "https://github.com/nodesource/distributions"
  expect_no_log " install "
  expect_no_log "npm uid"
}
case_debian12_no_node() {
  given candidate=18.20.4+dfsg-1~deb12u3
  run_deps
  expect_status 1
  expect_err "this machine has no Node.js"
  expect_err "https://github.com/nodesource/distributions"
  expect_no_log " install "
}

# A release whose own nodejs is new enough and comes without npm, as Debian 13's 20.19 is
# (a fake of it: deps.sh has not been run on Debian 13).
case_debian13_installs_nodejs_and_npm() {
  given candidate=20.19.2+dfsg-1 missing="cmake"
  run_deps
  expect_status 0
  expect_log "$root_apt $install cmake nodejs npm"
  expect_log "npm uid=0 ci --no-audit --no-fund --loglevel=error"
}
# An older nodejs installed, a new enough one waiting in apt: the install upgrades it.
case_old_node_upgraded_from_apt() {
  given node=v18.19.0 npm candidate=20.19.2+dfsg-1
  run_deps
  expect_status 0
  expect_log "$root_apt $install nodejs"
}
# A new enough nodejs installed, but an older node (nvm, a tarball) comes first on PATH:
# said here, not deep inside the pages' build.
case_older_node_first_on_path() {
  given early_node=v18.19.0 candidate=20.19.2+dfsg-1
  run_deps
  expect_status 1
  expect_log "$root_apt $install nodejs npm"
  expect_err "the node on PATH is v18.19.0 ($early/node)"
  expect_no_log "npm uid"
}
# NodeSource's nodejs has npm built in and conflicts with Debian's npm: never both.
case_nodesource_candidate_alone() {
  given candidate=22.12.0-1nodesource1 provides_npm
  run_deps
  expect_status 0
  expect_log "$root_apt $install nodejs"
  expect_log "npm uid=0 ci --no-audit --no-fund --loglevel=error"
}
# A fresh container knows no package until apt's lists are read.
case_empty_lists_read_first() {
  given candidate_after_update=20.19.2+dfsg-1
  run_deps
  expect_status 0
  expect_log "$root_apt update -qq"
  expect_log "$root_apt $install nodejs npm"
}

# --- root only for the package install -------------------------------------------------

# A user's run installs through sudo, and only the install: npm runs as the user.
case_user_installs_through_sudo() {
  given uid=1000 node=v20.19.0 npm missing="cmake xvfb"
  run_deps
  expect_status 0
  expect_log "sudo uid=1000 DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 $install cmake xvfb"
  expect_log "$root_apt $install cmake xvfb"
  expect_log "npm uid=1000 ci --no-audit --no-fund --loglevel=error"
}
# Without sudo, or with sudo refused, it names the packages and the command.
case_user_without_sudo() {
  given uid=1000 node=v20.19.0 npm missing="cmake xvfb" sudo=absent
  run_deps
  expect_status 1
  expect_err_line "deps: missing Debian packages: cmake xvfb"
  expect_err_line "deps: installing them needs root, and sudo is not installed; as root, run:"
  expect_err_line "deps:   apt-get update && apt-get install --no-install-recommends cmake xvfb"
  expect_no_log "npm uid"
}
case_user_refused_by_sudo() {
  given uid=1000 node=v20.19.0 npm missing="cmake" sudo=refuses
  run_deps
  expect_status 1
  expect_err_line "deps: missing Debian packages: cmake"
  expect_err_line "deps: installing them needs root, and sudo refused to run apt-get; as root, run:"
  expect_err_line "deps:   apt-get update && apt-get install --no-install-recommends cmake"
  expect_no_log "apt-get uid"
}
# apt-get that fails as root (the network, a package this release does not have, a lock held
# past the timeout) is said to have failed, after its own message, as root or through sudo:
# root is not what is missing then.
case_apt_get_fails_as_root() {
  local row what failing message who how
  for row in "network update E: Some index files failed to download. They have been ignored, or old ones used instead." \
             "unknown install E: Unable to locate package libclang-rt-14-dev" \
             "lock install E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)"; do
    what=${row%% *} row=${row#* }
    failing=${row%% *} message=${row#* }
    for who in 0 1000; do
      case_name=apt_get_fails_as_root_${what}_$who
      given uid=$who node=v20.19.0 npm missing="cmake" apt_fails="$row"
      run_deps
      how=
      ((who == 0)) || how=", run as root through sudo,"
      expect_status 1
      expect_err_line "$message"
      expect_last_err_line "deps: apt-get $failing$how failed (exit 100); its own message above says why"
      expect_no_err "needs root"
      expect_no_log "npm uid"
    done
  done
  case_name=apt_get_fails_as_root
}
# Without root, and before apt's lists are read, whether apt's nodejs fits is not known: the
# one command named for root installs it with the rest, so after it the next run goes through.
case_user_without_root_empty_lists() {
  local row name missing machine packages node need command
  # name|missing|machine|the command's packages|those for Node.js|what it says is needed (BIN: the case's bin)
  for row in "no_sudo|cmake xvfb|sudo=absent|cmake xvfb nodejs npm|nodejs npm|, with npm: this machine has no Node.js" \
             "refused_old_node||sudo=refuses node=v18.19.0 npm|nodejs|nodejs|: this machine has Node.js 18.19.0 (BIN/node)"; do
    IFS='|' read -r name missing machine packages node need <<<"$row"
    case_name=user_without_root_empty_lists_$name
    given uid=1000 candidate_after_update=20.19.2+dfsg-1 missing="$missing" $machine
    run_deps
    expect_status 1
    expect_err_line "deps: missing Node.js 20.19 or a later 20, 22.12 or a later 22, or 24 and later${need//BIN/$bin}, and apt knows no nodejs package before its package lists are read, so whether apt's fits is not known"
    expect_err_line "deps:   apt-get update && apt-get install --no-install-recommends $packages"
    expect_err_line "deps: but if apt's nodejs is too old (Debian 12's own is 18), install a newer Node.js with npm instead of $node, for example NodeSource's nodejs package (https://github.com/nodesource/distributions)"
    # the command it names, run as root on the same machine
    command=$(sed -n 's/^deps:   \(apt-get update .*\)/\1/p' "$case_dir/err")
    env -i PATH="$bin:$work/tools" FAKE_BIN="$bin" FAKE_STATE="$state" FAKE_UID=0 \
      "$real_bash" -c "$command" 2>"$case_dir/root-err" || fail "'$command' failed: $(cat "$case_dir/root-err")"
    : >"$state/log"
    run_deps
    expect_status 0
    expect_no_log "apt-get"
    expect_log "npm uid=1000 ci --no-audit --no-fund --loglevel=error"
  done
  case_name=user_without_root_empty_lists
}
# Nothing missing: no sudo, so `make run` asks for no password.
case_user_with_nothing_missing() {
  given uid=1000 node=v22.12.0 npm
  run_deps
  expect_status 0
  expect_no_log "sudo"
  expect_no_log "apt-get"
}
# As root (CI, containers without sudo) apt-get runs directly.
case_root_installs_directly() {
  given uid=0 node=v20.19.0 npm missing="cmake" sudo=absent
  run_deps
  expect_status 0
  expect_log "$root_apt $install cmake"
}

# Files an earlier run as root left behind: their folders named with the command that gives
# them back, before anything else runs. The fake id makes the files' real owner someone else.
case_root_owned_leftovers() {
  given node=v20.19.0 npm
  mkdir -p "$tree/build" "$tree/frontend/node_modules" "$tree/frontend/dist"
  touch "$tree/build/.ninja_log" "$tree/frontend/node_modules/.deps-stamp" "$tree/frontend/dist/index.html"
  uid=$(id -u)
  if ((uid == 0)); then
    # As `sudo make test` after a build of the user's: the folders are the user's, what the
    # run as root wrote in them is root's.
    uid=4242
    chown "$uid" "$tree/build" "$tree/frontend/node_modules" "$tree/frontend/dist"
    # and a folder of the user's alone, looked at after them
    mkdir -p "$tree/frontend/test-results"
    chown -R "$uid" "$tree/frontend/test-results"
  else
    uid=$((uid + 1))
  fi
  run_deps
  expect_status 1
  # whole lines, so that a folder of the user's named with them fails too
  expect_err_line "deps: these folders hold files owned by $(id -un), not by you (left by a run as root or with sudo):"
  expect_err_line "deps:   build frontend/node_modules frontend/dist"
  expect_err_line "deps:   sudo chown -R tester: $tree/build $tree/frontend/node_modules $tree/frontend/dist"
  expect_no_log "apt-get"
  expect_no_log "npm uid"
}
# The same folders owned by the user who runs it are fine.
case_own_build_tree() {
  given node=v20.19.0 npm
  mkdir -p "$tree/build" "$tree/frontend/node_modules"
  touch "$tree/build/.ninja_log" "$tree/frontend/node_modules/.deps-stamp"
  uid=$(id -u)
  if ((uid == 0)); then  # a user's tree, as root can make one
    uid=4242
    chown -R "$uid" "$tree/build" "$tree/frontend/node_modules"
  fi
  run_deps
  expect_status 0
  expect_no_log "npm uid"
}

for c in node_versions debian12_old_node debian12_no_node debian13_installs_nodejs_and_npm \
         old_node_upgraded_from_apt older_node_first_on_path nodesource_candidate_alone empty_lists_read_first \
         user_installs_through_sudo user_without_sudo user_refused_by_sudo user_without_root_empty_lists \
         apt_get_fails_as_root user_with_nothing_missing root_installs_directly root_owned_leftovers \
         own_build_tree; do
  check "$c"
done

echo "scripts: $passed passed, $failed failed"
((failed == 0 && passed > 0))
