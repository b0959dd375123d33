#!/bin/bash
# Throughput of a one-host store's Redis-protocol front end against Debian's redis-server on the same
# machine, with the same redis-benchmark flags, in one run: SET, GET, INCR, LPUSH, LPOP and HSET with values of
# 100 bytes and 1 KiB, for 50 clients without pipelining (-P 1) and with 16 requests per pipeline (-P 16),
# and for one client. Each case runs three times, the two servers taking turns in random order, and the
# median of each is compared. Ends with one line per case: "ratio <case>: <ours> / <redis-server> = <r>"
# (above 1: ours is faster). Not part of ctest.
# Usage: resp_veskd_bench.sh <veskd> <vesk tool> <port picker> [requests per test, default 100000]
set -u
N=${4:-100000}
TESTS=set,get,incr,lpush,lpop,hset
for prog in redis-server redis-benchmark redis-cli; do
    command -v $prog >/dev/null || { echo "$prog is not installed (scripts/setup.sh installs it)"; exit 1; }
done
WORK=$(mktemp -d /tmp/resp_veskd_bench_XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$(readlink -f "$0")")/../tests/resp/veskd_one_host.sh"
DAEMON_PID=
veskd_one_host_start "$WORK" "$1" "$2" "$3"
rc=$?
[ -n "$DAEMON_PID" ] && PIDS+=("$DAEMON_PID")
[ $rc -eq 0 ] || exit 1
OPORT=$PORT
RPORT=$("$(readlink -f "$3")" 1)
redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" --loglevel warning \
    >"$WORK/redis.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 200); do redis-cli -p "$RPORT" PING >/dev/null 2>&1 && break; sleep 0.05; done

run() { # run <port> <clients> <pipeline> <size> -> csv lines "test,rps"
    redis-cli -p "$1" FLUSHALL >/dev/null
    redis-benchmark -p "$1" -c "$2" -P "$3" -d "$4" -n "$N" -r 100000 -t "$TESTS" --csv 2>/dev/null |
        awk -F'","' 'NR > 1 { gsub(/"/, "", $1); gsub(/"/, "", $2); print $1 "," $2 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "redis-benchmark -n $N -r 100000 -t $TESTS; ours = veskd (one host, 1024 partitions), peer = redis-server"
for size in 100 1024; do
    for cp in "50 1" "50 16" "1 1"; do
        read -r C P <<<"$cp"
        case="d$size-c$C-P$P"
        for rep in 1 2 3; do
            if [ $((RANDOM % 2)) -eq 0 ]; then order="ours peer"; else order="peer ours"; fi
            for who in $order; do
                port=$([ $who = ours ] && echo "$OPORT" || echo "$RPORT")
                run "$port" "$C" "$P" "$size" >>"$WORK/$who.$case"
            done
        done
        echo
        echo "-d $size -c $C -P $P (medians of 3)"
        printf '%-24s %12s %12s %8s\n' test ours_rps peer_rps ratio
        for t in $(cut -d, -f1 "$WORK/ours.$case" | sort -u); do
            o=$(grep "^$t," "$WORK/ours.$case" | cut -d, -f2 | median)
            p=$(grep "^$t," "$WORK/peer.$case" | cut -d, -f2 | median)
            printf '%-24s %12.0f %12.0f %8.2f\n' "$t" "$o" "$p" "$(awk -v o="$o" -v p="$p" 'BEGIN { print (p > 0 ? o / p : 0) }')"
            echo "ratio $case-$t: $o / $p = $(awk -v o="$o" -v p="$p" 'BEGIN { printf "%.2f", (p > 0 ? o / p : 0) }')" >>"$WORK/ratios"
        done
    done
done
echo
cat "$WORK/ratios"
