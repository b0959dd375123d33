#!/bin/bash
# Real Redis-protocol clients (redis-cli, redis-benchmark from redis-tools) against the library's test server on
# a free loopback port. Usage: resp_real_clients.sh <resp_test_server binary>. Exit 77 = skipped.
set -u
SERVER=$1
if ! command -v redis-cli >/dev/null || ! command -v redis-benchmark >/dev/null; then
    echo "SKIP: redis-cli/redis-benchmark not installed (scripts/setup.sh installs redis-tools)"
    exit 77
fi
WORK=$(mktemp -d /tmp/resp_clients_XXXXXX)
"$SERVER" --port 0 >"$WORK/port" &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$WORK"' EXIT

# Wait (up to 10 s) for the server to print its port.
for _ in $(seq 200); do
    grep -q '^PORT ' "$WORK/port" && break
    kill -0 $PID 2>/dev/null || { echo "FAIL: server exited"; exit 1; }
    sleep 0.05
done
PORT=$(awk '/^PORT /{print $2}' "$WORK/port")
[ -n "$PORT" ] || { echo "FAIL: server did not report its port"; exit 1; }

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

kill -0 $PID 2>/dev/null || { echo "FAIL: server died"; fails=$((fails + 1)); }
[ "$fails" -eq 0 ] && echo "all real-client checks passed"
exit $((fails > 0))
