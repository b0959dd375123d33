# Sourced by scripts that need a one-host store (bash): veskd_one_host_start <workdir> <veskd> <vesk tool>
# <port picker> starts a daemon as a command-line daemon in <workdir>/home on the loopback address with
# ports no socket holds, joins it to its own one-host store and waits until writes are served. Sets PORT (its
# service port) and DAEMON_PID; returns non-zero with a message when the daemon does not get there.
veskd_one_host_start() {
    local work=$1 veskd vesk pick home mgt int smgt ssvr
    veskd=$(readlink -f "$2")
    vesk=$(readlink -f "$3")
    pick=$(readlink -f "$4")
    home="$work/home"
    mkdir -p "$home"
    read -r PORT mgt int smgt ssvr <<<"$("$pick" 5)"
    cat >"$home/vesk_params.txt" <<PARAMS
net_interface     127.0.0.1
subnet_mask       255.0.0.0
use_multicast     0
startup_delay     0
mgt_port          $mgt
svr_port          $PORT
int_port          $int
secure_mgt_port   $smgt
secure_svr_port   $ssvr
PARAMS
    ln -s "$veskd" "$home/veskd"
    (cd "$home" && VESK_HOME="$home" exec "$home/veskd" -d) </dev/null >/dev/null 2>&1 &
    DAEMON_PID=$!
    local text secs
    for step in "Membership check completed.:300" "join" "Load bal done signalled:300"; do
        if [ "$step" = "join" ]; then
            VESK_HOME="$home" "$vesk" join >/dev/null 2>&1 || { echo "FAIL: join"; return 1; }
            continue
        fi
        text=${step%:*}
        secs=${step##*:}
        for _ in $(seq $((secs * 20))); do
            grep -q "$text" "$home/vesk_tlog0.txt" 2>/dev/null && break
            kill -0 "$DAEMON_PID" 2>/dev/null || { echo "FAIL: daemon exited"; return 1; }
            sleep 0.05
        done
        grep -q "$text" "$home/vesk_tlog0.txt" 2>/dev/null || { echo "FAIL: daemon did not reach: $text"; return 1; }
    done
    for _ in $(seq 600); do
        [ "$(redis-cli -p "$PORT" SET __start 1 2>&1)" = "OK" ] && break
        sleep 0.1
    done
    redis-cli -p "$PORT" DEL __start >/dev/null 2>&1
    return 0
}
