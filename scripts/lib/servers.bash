# Sourced by the end-to-end scripts and the demo: the interpreter their helper servers and
# checks run on, and bounded waits until a server they started answers.

# Debian's interpreter (the python3 and python3-cryptography packages scripts/setup
# installs), named in full: the first `python3` on PATH may be a version manager's shim that
# takes seconds to start, lacks the modules the checks import, and stands between the
# script and the pid of the server it starts.
PYTHON=/usr/bin/python3

# Seconds a started server gets to answer. Generous: sanitized programs on two loaded cores
# take a while to start, and nothing waits longer than it has to.
NOLT_START_TIMEOUT=${NOLT_START_TIMEOUT:-120}

# wait_until [-p PID] [-l LOG] WHAT COMMAND...: runs COMMAND every 50 ms until it succeeds.
# After NOLT_START_TIMEOUT seconds, or at once when PID has ended, says "FAIL: WHAT", shows
# the end of LOG and returns 1.
wait_until() {
    local pid='' log='' OPTIND=1 opt
    while getopts p:l: opt; do
        case $opt in
            p) pid=$OPTARG ;;
            l) log=$OPTARG ;;
            *) return 2 ;;
        esac
    done
    shift $((OPTIND - 1))
    local what=$1 why
    shift
    # Microseconds: the shell's SECONDS ticks whole seconds from an arbitrary phase.
    local deadline=$((${EPOCHREALTIME/[.,]/} + NOLT_START_TIMEOUT * 1000000))
    while true; do
        "$@" && return 0
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            # One last look: it may have answered just before it ended.
            "$@" && return 0
            why="its process ended first"
            break
        fi
        if [ "${EPOCHREALTIME/[.,]/}" -ge "$deadline" ]; then
            why="waited ${NOLT_START_TIMEOUT} s"
            break
        fi
        sleep 0.05
    done
    echo "FAIL: $what ($why)" >&2
    if [ -n "$log" ]; then
        echo "--- $log (last 30 lines)" >&2
        tail -n 30 "$log" >&2 2>/dev/null || echo "(no such file)" >&2
    fi
    return 1
}

# is_listening [-n NSPID] ADDR: true when ADDR takes connections now, seen from this network
# namespace or from the one of process NSPID. ADDR is HOST:PORT (a TCP connection is made
# and closed), udp:HOST:PORT (a socket is bound there) or unix:PATH (a stream socket
# listens there).
is_listening() {
    local in=() OPTIND=1 opt
    while getopts n: opt; do
        case $opt in
            n) in=(nsenter -t "$OPTARG" -n) ;;
            *) return 2 ;;
        esac
    done
    shift $((OPTIND - 1))
    local addr=$1
    case $addr in
        udp:*)
            addr=${addr#udp:}
            [ -n "$("${in[@]}" ss -Hlun src "$addr" 2>/dev/null)" ] ;;
        unix:*)
            # -l also lists stream sockets that are bound but not listening.
            "${in[@]}" ss -Hxl 2>/dev/null | awk -v p="${addr#unix:}" '$2 == "LISTEN" && $5 == p { found = 1 } END { exit !found }' ;;
        *)
            "${in[@]}" timeout 5 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "${addr%:*}" "${addr##*:}" 2>/dev/null ;;
    esac
}

# server_wait_options "$@": the [-p PID] [-l LOG] [-n NSPID] options the two waits below
# share, into the caller's locals: until_args (for wait_until), ns_args (for is_listening)
# and taken, the count of arguments they used.
server_wait_options() {
    until_args=() ns_args=()
    local OPTIND=1 opt
    while getopts p:l:n: opt; do
        case $opt in
            p | l) until_args+=("-$opt" "$OPTARG") ;;
            n) ns_args=(-n "$OPTARG") ;;
            *) return 2 ;;
        esac
    done
    taken=$((OPTIND - 1))
}

# wait_listening [-p PID] [-l LOG] [-n NSPID] NAME ADDR: until ADDR (as is_listening takes
# it) answers; else "FAIL: NAME never started listening on ADDR", the end of LOG, and 1.
# PID is the server's process, whose end stops the wait early.
wait_listening() {
    local until_args ns_args taken
    server_wait_options "$@" || return 2
    shift "$taken"
    wait_until "${until_args[@]}" "$1 never started listening on $2" is_listening "${ns_args[@]}" "$2"
}

# wait_port_file [-p PID] [-l LOG] [-n NSPID] NAME FILE HOST: until the server has written the
# port it took to FILE (after it began to listen) and answers on HOST at that port, which
# goes to PORT.
wait_port_file() {
    local until_args ns_args taken
    server_wait_options "$@" || return 2
    shift "$taken"
    wait_until "${until_args[@]}" "$1 never started listening on $3 (no port in $2)" test -s "$2" || return 1
    PORT=$(cat "$2")
    wait_listening "${until_args[@]}" "${ns_args[@]}" "$1" "$3:$PORT"
}
