# Helpers for the scripts that run nolt.exe, the Windows build, under Wine inside a namespace.
# WINE_DIR names Wine's programs (/usr/lib/wine unless set); WIN_BIN the Windows build (the
# tree's build/windows unless set), SRC_DIR the tree.
WINE_DIR="${WINE_DIR:-${NOLT_WINE_DIR:-/usr/lib/wine}}"
SRC_DIR="${SRC_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}"
WIN_BIN="${WIN_BIN-${NOLT_WINDOWS_BIN_DIR:-$SRC_DIR/build/windows}}"

# wine_fixed_layout SCRIPT [ARG...]: SCRIPT run again, once, with the address space laid out
# without randomisation, for it and every Wine process it starts; nothing when that cannot
# be set. Debian's Wine has no preloader to claim the low Windows addresses first, and now
# and then a randomised mapping takes the place of the shared user data: the program ends
# before it starts ("failed to map the shared user data"). Call it before any side effect.
wine_fixed_layout() {
    [ -n "${NOLT_WINE_FIXED_LAYOUT:-}" ] && return 0
    export NOLT_WINE_FIXED_LAYOUT=1
    setarch "$(uname -m)" -R true 2>/dev/null || return 0
    exec setarch "$(uname -m)" -R bash "$@"
}

# wine_netns_command: sets NS to the command that runs a program in a fresh network namespace
# with a mount namespace beside it (the test CA is trusted by a bind mount nobody outside
# sees); false when neither unshare -nm nor -rnm is allowed.
wine_netns_command() {
    if unshare -nm true 2>/dev/null; then NS=(unshare -nm)
    elif unshare -rnm true 2>/dev/null; then NS=(unshare -rnm)
    else return 1; fi
}

# wine_own_server PREFIX: Wine set up for PREFIX in this namespace, and WINESERVER set.
# Wine's server makes the program's sockets, so it must run in this namespace: one left
# for PREFIX from an earlier run (in a namespace now gone) is ended. The caller ends this
# one at exit ("$WINESERVER" -k). The server keeps its socket in a folder of its own under
# TMPDIR, which stays when it is killed: it goes into the test's folder WORK, removed at
# the test's end.
wine_own_server() {
    export WINEPREFIX="$1" WINELOADER="$WINE_DIR/wine64" WINEDEBUG=-all TMPDIR="${WORK:?}"
    export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
    unset DISPLAY WAYLAND_DISPLAY
    WINESERVER="$WINE_DIR/wineserver64"
    "$WINESERVER" -k 2>/dev/null
}

# wine_stop_at_exit: at the script's exit, the programs on `pids` are ended and waited for,
# then this namespace's Wine server.
wine_stop_at_exit() {
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; "$WINESERVER" -k 2>/dev/null' EXIT
}

# wine_service_start_limit: in the booted prefix WINEPREFIX, Wine's service manager waits
# as long as Windows does (30 s, not Wine's 10 s) for a service it starts to reach its
# dispatcher: on a loaded machine a Wine program can take more than 10 s to start, and the
# start then fails with 1053. Wine reads the value as a string where Windows reads a
# DWORD. It applies from the next start of Wine's services.
wine_service_start_limit() {
    "$WINELOADER" reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_SZ /d 30000 /f
}

# wine_trust_ca CA_PEM: the CA among the machine's trust anchors as a Windows program under
# Wine reads them: Wine fills the ROOT store from the host's bundle, here (in this mount
# namespace only) the system's bundle with CA_PEM added. Needs a writable current folder.
wine_trust_ca() {
    cat /etc/ssl/certs/ca-certificates.crt "$1" >wine-trust.crt &&
        mount --bind wine-trust.crt /etc/ssl/certs/ca-certificates.crt
}

# wine_test_ready PROGRAM... [-- TOOL...]: skips the test (77) unless the Windows build in
# WIN_BIN holds each PROGRAM, Wine is installed, each TOOL is, and a network and mount
# namespace may be made (NS set as wine_netns_command sets it).
wine_test_ready() {
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        [ -f "$WIN_BIN/$1" ] || {
            echo "SKIP: no Windows build ($WIN_BIN/$1 is missing: cmake --preset windows &&" \
                "cmake --build --preset windows)" >&2
            exit 77
        }
        shift
    done
    [ $# -gt 0 ] && shift
    [ -x "$WINE_DIR/wine64" ] || { echo "SKIP: Wine is not installed ($WINE_DIR/wine64; scripts/setup installs it)" >&2; exit 77; }
    need_tools "$@"
    wine_netns_command || { echo "SKIP: cannot create a network and mount namespace (unshare -nm or -rnm)" >&2; exit 77; }
}

# wine_run_inner NAME: runs $WORK/inner.sh in that namespace with the script's settings
# (BIN WORK E2E_DIR SRC_DIR WIN_BIN WINE_DIR) and exits with its code, saying so on success.
wine_run_inner() {
    export BIN WORK E2E_DIR SRC_DIR WIN_BIN WINE_DIR
    "${NS[@]}" bash "$WORK/inner.sh"
    local rc=$?
    [ "$rc" -eq 0 ] && echo "$1: all checks passed"
    exit "$rc"
}
