#!/bin/bash
# Real Redis-protocol clients (redis-cli, redis-benchmark from redis-tools) against the library's test server on
# a free loopback port, or against a one-host store's daemon on its service port.
# Usage: resp_real_clients.sh <resp_test_server binary>
#        resp_real_clients.sh --veskd <veskd binary> <vesk tool binary> <port picker binary>
# Exit 77 = skipped.
set -u
if ! command -v redis-cli >/dev/null || ! command -v redis-benchmark >/dev/null; then
    echo "SKIP: redis-cli/redis-benchmark not installed (scripts/setup.sh installs redis-tools)"
    exit 77
fi
WORK=$(mktemp -d /tmp/resp_clients_XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT

if [ "$1" = "--veskd" ]; then
    DAEMON=1
    VESK_TOOL=$(readlink -f "$3")
    . "$(dirname "$0")/veskd_one_host.sh"
    DAEMON_PID=
    veskd_one_host_start "$WORK" "$2" "$3" "$4"
    rc=$?
    [ -n "$DAEMON_PID" ] && PIDS+=("$DAEMON_PID")
    [ $rc -eq 0 ] || exit 1
    PID=$DAEMON_PID
else
    SERVER=$1
    DAEMON=0
    "$SERVER" --port 0 >"$WORK/port" &
    PID=$!
    PIDS+=("$PID")
    # Wait (up to 10 s) for the server to print its port.
    for _ in $(seq 200); do
        grep -q '^PORT ' "$WORK/port" && break
        kill -0 $PID 2>/dev/null || { echo "FAIL: server exited"; exit 1; }
        sleep 0.05
    done
    PORT=$(awk '/^PORT /{print $2}' "$WORK/port")
    [ -n "$PORT" ] || { echo "FAIL: server did not report its port"; exit 1; }
fi

fails=0
check() { # check <description> <expected> <actual>
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: expected [$2] got [$3]"
        fails=$((fails + 1))
    else
        echo "ok: $1"
    fi
}
cli() { redis-cli -p "$PORT" "$@" 2>&1; }

check "ping" "PONG" "$(cli PING)"
check "set with spaces" "OK" "$(cli SET greeting 'hello world')"
check "get" "hello world" "$(cli GET greeting)"
check "cluster-mode client" "OK" "$(redis-cli -c -p "$PORT" SET foo bar 2>&1)"
check "commands from stdin" $'OK\n2' "$(printf 'SET n 1\nINCR n\n' | cli)"
check "blocking pop times out" "" "$(cli BLPOP emptylist 0.1)"
check "keyslot" "12182" "$(cli CLUSTER KEYSLOT foo)"
check "cluster slots owner port" "$PORT" "$(cli CLUSTER SLOTS | sed -n 4p)"
check "info mode" "redis_mode:cluster" "$(cli INFO server | tr -d '\r' | grep '^redis_mode:')"
check "scan sees keys" "foo greeting n" "$(cli --scan | sort | tr '\n' ' ' | sed 's/ $//')"
check "wrong type error" "WRONGTYPE Operation against a key holding the wrong kind of value" "$(cli LPUSH foo x)"

# Mass insertion through the pipe mode: every reply must be counted without errors.
for i in $(seq 1000); do printf '*3\r\n$3\r\nSET\r\n$%d\r\nkey%d\r\n$3\r\nval\r\n' $((3 + ${#i})) "$i"; done >"$WORK/mass"
check "pipe mode" "errors: 0, replies: 1000" "$(cli --pipe <"$WORK/mass" | grep -o 'errors: [0-9]*, replies: [0-9]*')"
check "dbsize after pipe" "1003" "$(cli DBSIZE)"

# The benchmark's command mix runs without errors, with and without pipelining.
for P in 1 16; do
    redis-benchmark -p "$PORT" -n 2000 -c 20 -P "$P" -d 100 -q \
        -t set,get,incr,lpush,rpush,lpop,rpop,sadd,hset,spop,zadd,zpopmin,lrange_100,mset >"$WORK/bench" 2>&1
    rc=$?
    tr '\r' '\n' <"$WORK/bench" | grep 'requests per second' >"$WORK/done"
    n=$(wc -l <"$WORK/done")
    check "benchmark -P $P exit status" "0" "$rc"
    check "benchmark -P $P tests completed" "15" "$n"
    if grep -qiE 'err|error' "$WORK/bench"; then
        echo "FAIL: benchmark -P $P reported errors:"
        grep -iE 'err|error' "$WORK/bench" | head -5
        fails=$((fails + 1))
    fi
done

# The data types, expiry, transactions with WATCH, a blocking pop woken by another client's push and a
# subscriber reached by another client's publish, as redis-cli users see them.
check "list" $'3\nc\nb\na' "$(cli RPUSH L a b c; cli LRANGE L 0 -1 | tac)"
check "hash" $'1\nv' "$(cli HSET H f v; cli HGET H f)"
check "set" $'2\n2' "$(cli SADD S x y; cli SCARD S)"
check "sorted set" $'2\nm1\nm2' "$(cli ZADD Z 1 m1 2 m2; cli ZRANGE Z 0 -1)"
check "stream" $'1-1\n1' "$(cli XADD X 1-1 f v; cli XLEN X)"
check "expiry" $'OK\n1' "$(cli SET E v PX 100000; cli EXISTS E)"
cli SET E2 v PX 100 >/dev/null
sleep 0.3 # past the key's expiry time (a time, not a synchronisation)
check "expired key is gone" "0" "$(cli EXISTS E2)"
check "multi/exec" $'OK\nQUEUED\nQUEUED\nOK\n11' "$(printf 'MULTI\nSET T 10\nINCR T\nEXEC\nGET T\n' | cli | head -4; cli GET T)"
# A watched key changed by another client: EXEC answers nil and the transaction's write is not made.
# The client's input is a pipe held open by this script: EXEC goes only after the other client's write
# was answered, however slowly the first client starts.
mkfifo "$WORK/watch.in"
cli <"$WORK/watch.in" >"$WORK/watch.out" &
PIDS+=($!)
exec 7>"$WORK/watch.in"
printf 'WATCH W\nMULTI\nSET W mine\n' >&7
for _ in $(seq 600); do grep -q QUEUED "$WORK/watch.out" && break; sleep 0.05; done
cli SET W other >/dev/null
printf 'EXEC\nGET W\n' >&7
exec 7>&-
wait ${PIDS[-1]}
check "watch aborts exec" $'OK\nOK\nQUEUED\n\nother' "$(cat "$WORK/watch.out")"
# A blocking pop waits until another client pushes.
cli BLPOP Q 0 >"$WORK/pop" &
BP=$!
PIDS+=($BP)
for _ in $(seq 600); do
    cli INFO clients | tr -d '\r' | grep -q '^blocked_clients:1' && break
    sleep 0.05
done
check "blocked before the push" "" "$(cat "$WORK/pop")"
cli RPUSH Q item >/dev/null
wait $BP
check "blocking pop woken by a push" $'Q\nitem' "$(cat "$WORK/pop")"
# A subscriber gets what another client publishes.
cli SUBSCRIBE chan >"$WORK/sub" &
SP=$!
PIDS+=($SP)
n=0
for _ in $(seq 600); do
    n=$(cli PUBLISH chan hello)
    [ "$n" = "1" ] && break
    sleep 0.05
done
for _ in $(seq 600); do grep -q hello "$WORK/sub" && break; sleep 0.05; done
check "publish reaches the subscriber" $'subscribe\nchan\n1\nmessage\nchan\nhello' "$(head -6 "$WORK/sub")"
kill $SP 2>/dev/null

kill -0 $PID 2>/dev/null || { echo "FAIL: server died"; fails=$((fails + 1)); }

# A host that leaves its store stops serving Redis-protocol clients: a client connected before the leave
# gets the reply to its next request and then its connection ends (it is not served on).
if [ "$DAEMON" = 1 ]; then
    trap "" PIPE # a write to the ended connection fails instead of ending the script
    exec 9<>"/dev/tcp/127.0.0.1/$PORT"
    printf 'PING\r\n' >&9
    IFS= read -r -t 30 first <&9
    check "connected before the leave" $'+PONG\r' "$first"
    VESK_HOME="$WORK/home" "$VESK_TOOL" leave >/dev/null 2>&1
    ended=no
    for _ in $(seq 1200); do # the leave's own steps take their time on a loaded machine
        printf 'PING\r\n' >&9 2>/dev/null || { ended=yes; break; }
        IFS= read -r -t 30 line <&9
        rc=$?
        [ $rc -eq 1 ] && { ended=yes; break; } # end of the connection
        [ $rc -eq 0 ] || break                 # no answer at all
        sleep 0.1
    done
    exec 9<&-
    check "client ends once the host has left" "yes" "$ended"
fi
[ "$fails" -eq 0 ] && echo "all real-client checks passed"
exit $((fails > 0))
