#!/bin/sh
# Installs the Debian packages the build, the tests and the programs need.
# Idempotent: does nothing (and needs no network) when everything is present.
set -eu

PACKAGES="
cmake
make
g++
pkg-config
qt6-base-dev
qt6-svg-dev
libqt6svg6
libqt6sql6-sqlite
libsodium-dev
libsqlite3-dev
iputils-ping
iproute2
xterm
xvfb
xauth
xdotool
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "Installing:$missing"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
