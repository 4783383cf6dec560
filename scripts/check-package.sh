#!/bin/sh
# Checks that an installed tree is whole: every program, icon and folder that the systemd units and the
# desktop entries in it name is in the tree itself, where they name it.
#
#   check-package.sh --deb FILE.deb              the Debian package (`make deb` runs this)
#   check-package.sh --install BUILD PREFIX...   `cmake --install BUILD --prefix PREFIX` into a scratch
#                                                folder, once per PREFIX (a test of the build runs this)
#
# Exit status: 0 when everything named is there, 1 when something is missing, 2 for a usage error.
set -eu

usage() {
    echo "usage: check-package.sh --deb FILE.deb | --install BUILD PREFIX..." >&2
    exit 2
}

failures=0
fail() {
    echo "check-package: $*" >&2
    failures=$((failures + 1))
}

# The value of KEY= in a file, one per line (units may repeat a key; desktop entries do not).
values() {
    sed -n "s/^$2=//p" "$1"
}

# is_program ROOT PATH: PATH, as the installed system would see it, is an executable file in ROOT.
is_program() {
    [ -f "$1$2" ] && [ -x "$1$2" ]
}

# A unit's Exec lines must name their program by an absolute path inside the tree (systemd looks bare
# names up on its own search path, which says nothing about this tree).
check_unit() {
    root=$1
    unit=$2
    shown=${unit#"$root"}
    for key in ExecCondition ExecStartPre ExecStart ExecStartPost ExecReload ExecStop ExecStopPost; do
        values "$unit" "$key" | while read -r program _; do
            # Prefixes such as "-" (failure ignored) or "@" (argv[0] given) come before the path.
            program=$(printf '%s' "$program" | sed 's/^[-@:+!|]*//')
            case $program in
            /*) is_program "$root" "$program" || echo "$shown: $key names $program, which is not an installed program" ;;
            *) echo "$shown: $key names $program without its path" ;;
            esac
        done
    done
}

# A desktop entry names its program on the PATH (the prefix's bin folder) or by path, and its icon by
# name in the prefix's icon theme or by path.
check_desktop() {
    root=$1
    entry=$2
    prefix=$3
    shown=${entry#"$root"}
    for key in TryExec Exec; do
        program=$(values "$entry" "$key" | head -n 1 | cut -d ' ' -f 1)
        [ -n "$program" ] || { [ "$key" = TryExec ] && continue; echo "$shown: no $key"; continue; }
        case $program in
        /*) path=$program ;;
        *) path=$prefix/bin/$program ;;
        esac
        is_program "$root" "$path" || echo "$shown: $key names $program, which is not installed as $path"
    done
    icon=$(values "$entry" Icon | head -n 1)
    [ -n "$icon" ] || { echo "$shown: no Icon"; return; }
    case $icon in
    /*) [ -f "$root$icon" ] || echo "$shown: Icon names $icon, which is not installed" ;;
    *)
        found=$(find "$root$prefix/share/icons" "$root$prefix/share/pixmaps" \
            \( -name "$icon.svg" -o -name "$icon.png" -o -name "$icon.xpm" \) 2>/dev/null | head -n 1)
        [ -n "$found" ] || echo "$shown: Icon names $icon, which is not installed under $prefix/share/icons"
        ;;
    esac
}

# check_tree ROOT: every unit and desktop entry under ROOT. Prints one line per fault.
check_tree() {
    root=$1
    units=$(find "$root" -path '*/lib/systemd/user/*' -type f | sort)
    entries=$(find "$root" -path '*/share/applications/*.desktop' -type f | sort)
    [ -n "$units" ] || echo "no systemd user unit installed"
    [ -n "$entries" ] || echo "no desktop entry installed"
    for unit in $units; do
        check_unit "$root" "$unit"
    done
    for entry in $entries; do
        prefix=${entry#"$root"}
        prefix=${prefix%/share/applications/*}
        check_desktop "$root" "$entry" "$prefix"
    done
}

# report WHAT ROOT: runs check_tree and counts what it found.
report() {
    faults=$(check_tree "$2")
    if [ -n "$faults" ]; then
        printf '%s\n' "$faults" | while read -r line; do echo "check-package: $1: $line" >&2; done
        failures=$((failures + 1))
    else
        echo "check-package: $1: every program and icon its units and desktop entries name is installed"
    fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

case "${1:-}" in
--deb)
    [ $# -eq 2 ] || usage
    deb=$2
    dpkg-deb -x "$deb" "$scratch/root"
    report "$(basename "$deb")" "$scratch/root"
    # Debian reads the package's history from changelog.gz: its newest entry is this very version.
    version=$(dpkg-deb -f "$deb" Version)
    changelog="$scratch/root/usr/share/doc/$(dpkg-deb -f "$deb" Package)/changelog.gz"
    if [ ! -f "$changelog" ]; then
        fail "$(basename "$deb"): no changelog.gz"
    else
        newest=$(gzip -dc "$changelog" | sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p')
        [ "$newest" = "$version" ] ||
            fail "$(basename "$deb"): the changelog's newest entry is $newest, the package is $version"
    fi
    ;;
--install)
    [ $# -ge 3 ] || usage
    build=$2
    shift 2
    for prefix in "$@"; do
        root="$scratch/$(printf '%s' "$prefix" | tr / _)"
        # The component keeps the build's own install_manifest.txt (a real install's record) as it is.
        DESTDIR=$root cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
        report "prefix $prefix" "$root"
    done
    ;;
*) usage ;;
esac

[ "$failures" -eq 0 ]
