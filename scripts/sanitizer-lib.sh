# Sourced by the sanitizer tiers: builds only the unit-test programs (and what they link)
# in a sanitizer build of its own; the real program and the display tiers' programs are
# not needed there.
#   sanitizer_build LABEL BUILD_DIR PROGRAM...   builds those of the programs the build
#                                                knows and sets BUILT to their names
# The build's output is shown only when it fails, and then only its end: the first error
# and what led to it.

sanitizer_build() {
  local label=$1 build=$2 available t log
  shift 2
  available=$(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
  BUILT=()
  for t in "$@"; do
    grep -qx "$t" <<<"$available" && BUILT+=("$t")
  done
  if ((${#BUILT[@]} == 0)); then
    echo "$label: no unit-test programs to build" >&2
    return 1
  fi
  log=$(mktemp)
  if ! cmake --build "$build" -j "$(nproc)" --target "${BUILT[@]}" >"$log" 2>&1; then
    tail -n 60 "$log"
    rm -f "$log"
    echo "$label: the sanitizer build failed" >&2
    return 1
  fi
  rm -f "$log"
}
