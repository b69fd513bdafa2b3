#!/bin/bash
# The program under a private Xvfb display: its window appears with the page
# drawn in it, a second start exits 1, and a screenshot is kept.
# Usage: window_test.sh <jexutility> <screenshot.png>
set -u
program=$1
shot=$2
root=$(mktemp -d /tmp/jexutility-window.XXXXXX)
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

export JEX_ROOT=$root
mkdir -p "$root/tmp" "$root/run"
chmod 700 "$root/run"
export XDG_RUNTIME_DIR=$root/run HOME=$root
export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu --disable-background-networking --disable-component-update --disable-sync"
unset WAYLAND_DISPLAY

# A display number nobody else has: Xvfb picks it and tells us. The display
# is checked before use; a server that does not answer is replaced.
start_xvfb() {
  rm -f "$root/display"
  exec 3>"$root/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 600); do [ -s "$root/display" ] && break; sleep 0.1; done
  [ -s "$root/display" ] || return 1
  export DISPLAY=:$(head -n1 "$root/display")
  for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
ok=
for attempt in 1 2 3; do
  if start_xvfb; then ok=1; break; fi
  echo "Xvfb attempt $attempt failed:"; cat "$root/xvfb.log"
  kill -TERM "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; xvfb_pid=
done
[ -n "$ok" ] || fail "no usable Xvfb display"
echo "display: $DISPLAY"

"$program" >"$root/app.log" 2>&1 &
app_pid=$!
# The window's line is taken from the same listing that found it: a second
# listing can fail while the program maps or drops a window of its own.
geometry=
for _ in $(seq 900); do
  if tree=$(xwininfo -root -tree 2>/dev/null); then
    geometry=$(printf '%s\n' "$tree" | grep '"Lumivault Utility"' | head -n1)
    [ -n "$geometry" ] && break
  fi
  kill -0 "$app_pid" 2>/dev/null || { cat "$root/app.log" "$root/xvfb.log"; xwininfo -root; fail "the program ended early"; }
  sleep 0.1
done
[ -n "$geometry" ] || { cat "$root/app.log"; fail "no window within 90 s"; }
echo "window: $geometry"
echo "$geometry" | grep -q '1380x880' || fail "the window is not 1380x880"

# The page is drawn: the window shows more than one colour.
drawn=
for _ in $(seq 120); do
  import -window root -crop 1380x880+0+0 "$shot" 2>/dev/null
  colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
  if [ "${colours:-0}" -gt 8 ]; then drawn=1; break; fi
  sleep 0.5
done
[ -n "$drawn" ] || fail "the window stays blank (colours: ${colours:-none})"
[ -s "$shot" ] || fail "empty screenshot"
echo "screenshot: $shot ($colours colours)"

# One instance per machine.
timeout 60 "$program" >"$root/second.log" 2>&1
status=$?
[ "$status" -eq 1 ] || { cat "$root/second.log"; fail "a second instance exited $status, not 1"; }
kill -0 "$app_pid" 2>/dev/null || fail "the first instance did not survive the second start"
[ "$(stat -c %a "$root/tmp/jexutility_lock")" = 600 ] || fail "the lock file is not 0600"
echo PASS
