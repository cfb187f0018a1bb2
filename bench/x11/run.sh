#!/usr/bin/env bash
# The X11 backend's figures on a private Xvfb (1920 x 1200) with trayer:
# InvalidateRect to pixels on the server for a full 1920 x 1080 window and for
# one line (MIT-SHM, then XPutImage), right click to menu mapped, and what an
# idle program with a docked icon and a hidden window costs over 10 seconds,
# then the idle cost with the icon as a StatusNotifierItem (xfce4-panel's status
# tray on a private session bus) and a host's click to the choice taking effect.
# Usage: bench/x11/run.sh [build-folder]   (build it first, with the tests: cmake -S . -B build -G Ninja
#   -DZORVAN_TESTS=ON && cmake --build build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
bench="$build/bench/x11/x11-bench"
observer="$build/bench/x11/x11-menu-observer"
work=$(mktemp -d)
pids=()
cleanup() {
  # The programs before the server, so none of them sees its server go.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 2>/dev/null &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")" ZORVAN_BACKEND=x11
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
  --SetDockType false --SetPartialStrut false 2>/dev/null &
pids+=($!)
sleep 1

echo "== present (InvalidateRect to XSync)"
timeout 120 "$bench" paint
ZORVAN_X11_NO_SHM=1 timeout 120 "$bench" paint | grep -v "^present path" | sed 's/^/XPutImage: /'

echo "== popup menu"
"$bench" menu >/dev/null &
pids+=($!)
if [[ -x "$observer" ]]; then
  timeout 120 "$observer" 30
else
  echo "x11-menu-observer not built (XTest missing: scripts/setup.sh --bench)"
fi
kill "${pids[-1]}"

# What an idle program costs over 10 s: context switches of all its threads and CPU.
idle() {
  "$bench" idle >"$work/idle.out" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 100); do grep -q ready "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
  sleep 2
  switches() { cat /proc/"$pid"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }
  cpu() { awk '{print $14 + $15}' /proc/"$pid"/stat; }
  local s0 c0 s1 c1
  s0=$(switches); c0=$(cpu)
  sleep 10
  s1=$(switches); c1=$(cpu)
  echo "wake-ups (context switches of all its threads): $((s1 - s0)) in 10 s; CPU $((c1 - c0)) ticks of $(getconf CLK_TCK)/s"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "== idle: docked icon (XEmbed), hidden window, 10 s"
idle

# The same with the icon as a StatusNotifierItem: a private session bus and
# xfce4-panel with only its status tray (a watcher and host) at the top.
if command -v xfce4-panel >/dev/null && command -v openbox >/dev/null && command -v dbus-daemon >/dev/null; then
  kill "${pids[1]}"  # trayer: the item must not be chosen for want of a host
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
  mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
  cp tests/platform/gui/x11/xfce4-panel.xml "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/"
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [[ -S "$work/bus" ]] && break; sleep 0.1; done
  # The panel wants a window manager on the screen.
  openbox >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
  xfce4-panel 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  sleep 1
  echo "== idle: StatusNotifierItem icon (xfce4-panel), hidden window, 10 s"
  idle
  echo "== host click on the menu to the choice taking effect"
  "$bench" menu >/dev/null &
  pids+=($!)
  timeout 120 "$build/bench/x11/x11-sni-click" 30
  kill "${pids[-1]}"
else
  echo "== StatusNotifierItem figures skipped: xfce4-panel, openbox or dbus-daemon missing (scripts/setup.sh --bench)"
fi
