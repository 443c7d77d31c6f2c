# Sourced by test tiers: a private Xvfb on the first free display of a range.
#   xvfb_start FIRST LAST   starts it, exports DISPLAY, sets XVFB_PID
#   xvfb_stop               stops it (by its pid)

xvfb_start() {
  local first=$1 last=$2 n log
  for ((n = first; n <= last; n++)); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    log=$(mktemp /tmp/xvfb-$n.XXXXXX.log)
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset >"$log" 2>&1 &
    XVFB_PID=$!
    local tries
    for ((tries = 0; tries < 50; tries++)); do
      if ! kill -0 "$XVFB_PID" 2>/dev/null; then break; fi
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=":$n"
        rm -f "$log"
        return 0
      fi
      sleep 0.1
    done
    # Lost a race for this display, or it never came up: try the next one.
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    rm -f "$log"
  done
  echo "xvfb: no free display in :$first-:$last" >&2
  return 1
}

xvfb_stop() {
  if [[ -n ${XVFB_PID:-} ]]; then
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=
  fi
}
