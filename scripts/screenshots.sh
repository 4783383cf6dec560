#!/bin/sh
# Makes the README's pictures of the console: its main window and the History window, showing devices
# that the simulator plays, in a virtual X server of their own.
#
#   scripts/screenshots.sh [BUILD [OUTPUT]]     (make screenshots)
#
# BUILD is the build folder (default build), OUTPUT the folder for the PNG files (default docs).
# Needs Xvfb, xdotool and netpbm (scripts/install-deps.sh --screenshots installs them).
set -eu

build=${1:-build}
output=${2:-docs}

program() {
    found=$(find "$build" -type f -name "$1" -perm -u+x | head -n 1)
    [ -n "$found" ] || { echo "screenshots: $1 is not built in $build" >&2; exit 1; }
    echo "$found"
}
console=$(program KivroControlCenter)
kivroctl=$(program kivroctl)
devsim=$(program kivro-devsim)

scratch=$(mktemp -d)
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A data folder, settings and scratch space of our own; the same clock for every run.
export KIVRO_HOME="$scratch/home"
export TMPDIR="$scratch"
export XDG_RUNTIME_DIR="$scratch"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
mkdir -p "$KIVRO_HOME"

# The devices: three that keep a state and one that is always busy.
base=$((20000 + $$ % 20000))
"$devsim" --device "$base:normal:demo" --device "$((base + 1)):normal:demo" \
    --device "$((base + 2)):normal:demo" --device "$((base + 3)):busy:demo" >"$scratch/devsim.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 50); do
    grep -q '^ready' "$scratch/devsim.log" && break
    sleep 0.1
done
grep -q '^ready' "$scratch/devsim.log" || { echo "screenshots: the simulator did not start" >&2; exit 1; }

add() {
    echo demo | "$kivroctl" add "$1" --address 127.0.0.1 --port "$2" --password-stdin >/dev/null
}
add "Rack A power" "$base"
add "Rack B power" "$((base + 1))"
add "Lab bench" "$((base + 2))"
add "Core switch" "$((base + 3))"
"$kivroctl" group "Lab" "Lab bench" "Rack B power" >/dev/null
# Some history, and the states the pictures show.
"$kivroctl" on "Rack A power" "Lab bench" >/dev/null || true
"$kivroctl" off "Rack B power" >/dev/null || true
"$kivroctl" reboot "Core switch" >/dev/null || true
"$kivroctl" query --all >/dev/null || true

# The X server; it picks its own display number.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -fbdir "$scratch" -nolisten tcp 3>"$scratch/display" \
    >"$scratch/xvfb.log" 2>&1 &
pids="$pids $!"
read -r number <"$scratch/display"
export DISPLAY=":$number"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

"$console" >"$scratch/console.log" 2>&1 &
pids="$pids $!"

# find TITLE SECONDS: the id of the visible window of that title, once it is there.
find_window() {
    ids=$(timeout "$2" xdotool search --sync --onlyvisible --name "^$1\$") ||
        { echo "screenshots: no window \"$1\" appeared" >&2; cat "$scratch/console.log" >&2; exit 1; }
    echo "$ids" | head -n 1
}

# shot WINDOW FILE: the window's rectangle of the screen, as PNG.
shot() {
    eval "$(xdotool getwindowgeometry --shell "$1")"
    # shellcheck disable=SC2153 # X, Y, WIDTH and HEIGHT come from xdotool
    xwdtopnm "$scratch/Xvfb_screen0" 2>/dev/null |
        pamcut -left "$X" -top "$Y" -width "$WIDTH" -height "$HEIGHT" |
        pnmtopng >"$2"
    echo "screenshots: $2 (${WIDTH}x$HEIGHT)"
}

mkdir -p "$output"
main=$(find_window "Kivro Control Center" 30)
# The console queries every device once when it starts; let that end.
sleep 4
xdotool windowfocus --sync "$main" mousemove 1279 799
shot "$main" "$output/main-window.png"

# Tools > History…
xdotool key --window "$main" alt+t Down Return
history=$(find_window History 15)
sleep 1
shot "$history" "$output/history-window.png"
