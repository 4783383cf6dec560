#!/bin/sh
# A throw-away PostgreSQL cluster for the tests that run on a server:
#   pg-cluster.sh start DIR   makes a cluster in DIR and starts it, listening only on a socket in DIR
#   pg-cluster.sh stop DIR    stops it and removes DIR
#   pg-cluster.sh halt DIR    stops the server and keeps the cluster; resume DIR starts it again (a test of a
#                             server that goes away while the programs run, on a cluster of its own)
# The server never runs as root: as root, the cluster belongs to the user nobody. Trust authentication is
# safe here because nothing but the socket in DIR (mode 0700: its owner and root) reaches it.
set -eu
action=${1:?usage: pg-cluster.sh start|stop DIR}
dir=${2:?usage: pg-cluster.sh start|stop DIR}
bin=${KIVRO_PG_BIN:-}
if [ -z "$bin" ]; then
    for candidate in /usr/lib/postgresql/*/bin; do
        [ -x "$candidate/initdb" ] && bin=$candidate
    done
fi
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "pg-cluster: no initdb found (install postgresql-15, or set KIVRO_PG_BIN)" >&2
    exit 1
fi

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u nobody -- "$@"
    else
        "$@"
    fi
}

# Speed over durability: the cluster lives for one test run. KIVRO_PG_DURABLE=1 keeps the server's own
# durable commits (a benchmark of what a commit costs on a real server).
speed="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
[ "${KIVRO_PG_DURABLE:-0}" = 1 ] && speed=""
start_server() {
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -k $dir $speed -c max_connections=300 -c shared_buffers=32MB" \
        start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
}

case $action in
start)
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 0700 "$dir"
    [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U kivro --auth=trust -E UTF8 --locale=C.UTF-8 -N >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    start_server
    echo "pg-cluster: started in $dir"
    ;;
halt)
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    echo "pg-cluster: halted"
    ;;
resume)
    as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1 || start_server
    echo "pg-cluster: resumed"
    ;;
stop)
    if [ -d "$dir/data" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    echo "pg-cluster: stopped"
    ;;
*)
    echo "usage: pg-cluster.sh start|stop|halt|resume DIR" >&2
    exit 2
    ;;
esac
