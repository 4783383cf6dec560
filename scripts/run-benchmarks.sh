#!/bin/sh
# Runs every benchmark program built under <build>/bench and prints their figures.
set -eu
build=${1:-build}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
found=0
for program in $(find "$build/bench" -type f -name 'bench_*' -perm -u+x | sort); do
    found=1
    echo "== $(basename "$program")"
    home=$(mktemp -d)
    KIVRO_HOME="$home" "$program"
    rm -rf "$home"
done
[ "$found" = 1 ] || echo "no benchmarks built"
