#!/bin/bash
# Throughput of the Redis-protocol library behind its single-threaded test server against Debian's
# redis-server on the same machine, with the same redis-benchmark flags, in one run. Prints requests per
# second of both and the ratio (ours / redis-server) per command, for 50 clients, 100-byte values, without
# pipelining (-P 1) and with 16 requests per pipeline (-P 16); then range reads of ten members out of a
# sorted set of 500,000 (by lex and by score), which cost a walk of the whole set unless ranges are found by
# rank. Not part of ctest.
# Usage: resp_bench.sh <resp_test_server binary> [requests per test, default 100000]
set -u
SERVER=$1
N=${2:-100000}
TESTS=set,get,incr,lpush,rpush,lpop,rpop,sadd,hset,spop,zadd,zpopmin,lrange_100,mset
for prog in redis-server redis-benchmark python3; do
    command -v $prog >/dev/null || { echo "$prog is not installed (scripts/setup.sh installs it)"; exit 1; }
done
WORK=$(mktemp -d /tmp/resp_bench_XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$SERVER" --port 0 >"$WORK/port" &
OURS=$!
RPORT=$(free_port)
redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" --loglevel warning \
    >"$WORK/redis.log" 2>&1 &
REDIS=$!
trap 'kill $OURS $REDIS 2>/dev/null; wait $OURS $REDIS 2>/dev/null; rm -rf "$WORK"' EXIT

for _ in $(seq 200); do
    grep -q '^PORT ' "$WORK/port" && redis-cli -p "$RPORT" PING >/dev/null 2>&1 && break
    sleep 0.05
done
OPORT=$(awk '/^PORT /{print $2}' "$WORK/port")
[ -n "$OPORT" ] || { echo "test server did not start"; exit 1; }

run() { # run <port> <pipeline> -> csv lines "test,rps"
    redis-cli -p "$1" FLUSHALL >/dev/null
    redis-benchmark -p "$1" -c 50 -P "$2" -d 100 -n "$N" -t "$TESTS" --csv 2>/dev/null |
        awk -F'","' 'NR > 1 { gsub(/"/, "", $1); gsub(/"/, "", $2); print $1 "," $2 }'
}

echo "redis-benchmark -c 50 -d 100 -n $N; ours = library test server (one thread), peer = redis-server"
for P in 1 16; do
    run "$OPORT" "$P" >"$WORK/ours.$P"
    run "$RPORT" "$P" >"$WORK/peer.$P"
    echo
    echo "-P $P"
    printf '%-40s %14s %14s %8s\n' test ours_rps peer_rps ratio
    join -t, <(sort "$WORK/ours.$P") <(sort "$WORK/peer.$P") |
        awk -F, '{ printf "%-40s %14.0f %14.0f %8.2f\n", $1, $2, $3, ($3 > 0 ? $2 / $3 : 0) }'
done

# Ranges out of a large sorted set: members are zero-padded numbers of equal score, so lex order is numeric.
ZN=$((N * 5))
range() { # range <port> <name> <command...> -> "name,rps"
    local port=$1 name=$2
    shift 2
    redis-benchmark -p "$port" -c 50 -P 16 -n "$N" --csv "$@" 2>/dev/null |
        awk -F'","' -v n="$name" 'NR > 1 { gsub(/"/, "", $2); print n "," $2 }'
}
for port in "$OPORT" "$RPORT"; do
    redis-cli -p "$port" FLUSHALL >/dev/null
    redis-benchmark -p "$port" -c 50 -P 64 -n "$ZN" -r 100000000 ZADD zr 0 __rand_int__ >/dev/null 2>&1
    tag=$([ "$port" = "$OPORT" ] && echo ours || echo peer)
    {
        range "$port" zrangebylex_10 ZRANGEBYLEX zr "[000050000000" + LIMIT 0 10
        range "$port" zrange_bylex_rev_10 ZRANGE zr "(000060000000" - BYLEX REV LIMIT 0 10
        range "$port" zcount_lex ZLEXCOUNT zr "[000040000000" "(000040100000"
        range "$port" zrangebyscore_10 ZRANGEBYSCORE zr 0 0 LIMIT 1000 10
    } >"$WORK/$tag.range"
done
echo
echo "sorted set of $(redis-cli -p "$OPORT" ZCARD zr) members (ours) / $(redis-cli -p "$RPORT" ZCARD zr) (peer), -P 16"
printf '%-40s %14s %14s %8s\n' test ours_rps peer_rps ratio
join -t, <(sort "$WORK/ours.range") <(sort "$WORK/peer.range") |
    awk -F, '{ printf "%-40s %14.0f %14.0f %8.2f\n", $1, $2, $3, ($3 > 0 ? $2 / $3 : 0) }'
