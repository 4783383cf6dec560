#!/bin/sh
# Installs the Debian packages that the programs, the package step and the tests need.
#
#   install-deps.sh                  everything: building and running the programs, the Debian package, the
#                                    tests (./kivro test, make test, make sanitize, a hand build)
#   install-deps.sh --run            only what building and running the programs needs (./kivro run)
#   install-deps.sh --deb            that and what the Debian package step needs (./kivro deb)
#   install-deps.sh --screenshots    everything and what scripts/screenshots.sh needs (make screenshots)
#
# Idempotent: does nothing (and needs no network) when everything is present.
# As root it calls apt-get; otherwise sudo apt-get when sudo exists, else it says what to run as root.
set -eu

# The programs: the compiler, Qt and the libraries (libxkbcommon-dev because Qt's Gui package looks for it
# when the build is configured, libxcb1-dev for the programs' own look at the X server before Qt starts);
# ping, ip, a browser opener and a terminal, which the programs run; Qt's PostgreSQL driver for a team's
# server. Not the server itself: an operator's desk needs none.
PROGRAMS="
cmake
make
g++
pkg-config
qt6-base-dev
qt6-svg-dev
libxkbcommon-dev
libxcb1-dev
qt6-qpa-plugins
libqt6svg6
libqt6sql6-sqlite
libqt6sql6-psql
libpq-dev
libsodium-dev
libsqlite3-dev
iputils-ping
iproute2
xdg-utils
xterm
"
# The Debian package step: dpkg-dev, and file, with which it reads the programs' types.
PACKAGE="
dpkg-dev
file
"
# The tests: the PostgreSQL server (with psql) for the tests that run on a throw-away cluster, Xvfb and
# xdotool for those that drive real windows, libfaketime for the one that steps the clock under a running
# service.
TESTS="
postgresql-15
xvfb
xauth
xdotool
libfaketime
"

case "${1:-}" in
"") PACKAGES="$PROGRAMS $PACKAGE $TESTS" ;;
--run) PACKAGES="$PROGRAMS" ;;
--deb) PACKAGES="$PROGRAMS $PACKAGE" ;;
--screenshots) PACKAGES="$PROGRAMS $PACKAGE $TESTS netpbm" ;;
*)
    echo "usage: install-deps.sh [--run | --deb | --screenshots]" >&2
    exit 2
    ;;
esac

# How long to wait for another apt or dpkg (an unattended upgrade, a second terminal) to let go.
LOCK_WAIT=300
LOCKS="/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO="sudo"
    else
        echo "install-deps: these packages are missing:$missing" >&2
        echo "install-deps: there is no sudo here; as root, run:  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
        echo "install-deps: (or, as root, $(cd "$(dirname "$0")" && pwd)/install-deps.sh), then run this again." >&2
        exit 1
    fi
fi

# True while some process holds one of apt's or dpkg's locks (apt takes them with fcntl, so they show in
# /proc/locks by inode). Only used to say why we wait; apt-get itself does the waiting on dpkg's lock.
lock_held() {
    [ -r /proc/locks ] || return 1
    for f in $LOCKS; do
        [ -e "$f" ] || continue
        inode=$(stat -c %i "$f" 2>/dev/null) || continue
        [ -n "$inode" ] || continue
        grep -q ":$inode " /proc/locks && return 0
    done
    return 1
}

# apt-get update does not wait on the package lists' lock by itself, so wait here for all of them.
wait_for_locks() {
    lock_held || return 0
    echo "install-deps: another apt or dpkg is running; waiting up to $((LOCK_WAIT / 60)) minutes for it to finish..."
    waited=0
    while lock_held && [ "$waited" -lt "$LOCK_WAIT" ]; do
        sleep 2
        waited=$((waited + 2))
    done
}

echo "install-deps: installing:$missing"
wait_for_locks
$SUDO apt-get -o DPkg::Lock::Timeout=$LOCK_WAIT update
wait_for_locks
# shellcheck disable=SC2086 # the package names are separate words
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$LOCK_WAIT \
    install -y --no-install-recommends $missing
