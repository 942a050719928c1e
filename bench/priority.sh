# Sourced by the benchmark scripts. start_prioritised COMMAND...: starts it in
# the background in a session of its own; with priority_name=high its
# session's scheduling group is given niceness -20 (plain niceness would not
# do: the kernel shares CPU between sessions first). Sets $started_pid. Needs
# the caller's log function.
started_pid=""
start_prioritised() {
    if [ "${priority_name:-high}" = high ]; then
        setsid "$@" &
        started_pid=$!
        # Until setsid has run, the autogroup is still this script's own.
        local sid=""
        for _ in $(seq 200); do
            sid=$(ps -o sid= -p "$started_pid" | tr -d ' ')
            [ "$sid" = "$started_pid" ] && break
            sleep 0.005
        done
        if [ "$sid" != "$started_pid" ] || ! echo -20 2>/dev/null >"/proc/$started_pid/autogroup"; then
            log "warning: cannot raise the priority of '$1' (no own session, no autogroup or no permission)"
        fi
    else
        "$@" &
        started_pid=$!
    fi
}
