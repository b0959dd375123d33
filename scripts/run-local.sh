#!/usr/bin/env bash
# Sets up, builds and starts a one-host vesk store on this machine: a store home under the project
# (.vesk-local, or VESK_HOME when set) with a parameters file for the loopback address, and `veskd -d` in
# the background. Running it again reuses the running daemon; `scripts/run-local.sh --stop` stops it.
#
# Without root the daemon's ports move from 720-724 to 17720-17724 (ports below 1024 need root).
# VESK_SKIP_BUILD=1 runs the tree as it is built in VESK_BUILD_DIR, without setting up or building.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$top/build}
home=${VESK_HOME:-$top/.vesk-local}
home=${home%/}
pidfile="$home/veskd.pid"

running() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -q veskd "/proc/$pid/cmdline" 2>/dev/null
}

stop() {
  if ! running; then
    echo "vesk: no daemon of $home is running"
    rm -f "$pidfile"
    return 0
  fi
  local pid
  pid=$(cat "$pidfile")
  kill -TERM "$pid"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "vesk: daemon $pid did not stop within 30 s" >&2
    return 1
  fi
  rm -f "$pidfile"
  echo "vesk: daemon of $home stopped"
}

if [ "${1:-}" = "--stop" ]; then
  stop
  exit $?
elif [ -n "${1:-}" ]; then
  echo "usage: scripts/run-local.sh [--stop]" >&2
  exit 2
fi

if [ "${VESK_SKIP_BUILD:-0}" != 1 ]; then
  "$top/scripts/setup.sh"
  "$top/scripts/build.sh"
fi

mgt_port=720
base=0
[ "$(id -u)" -ne 0 ] && base=17000

# The trace of this start of the daemon: the lines after start_mark.
start_mark=0
since_start_has() {
  # awk reads the file itself: a pipe into grep -q would end the reader early with SIGPIPE, which
  # pipefail turns into "not found" once the trace is longer than a pipe buffer.
  awk -v s="$start_mark" -v p="$1" 'NR > s && index($0, p) { f = 1; exit } END { exit !f }' \
    "$home/vesk_tlog0.txt" 2>/dev/null
}

if running; then
  echo "vesk: reusing the daemon already running for $home (pid $(cat "$pidfile"))"
else
  mkdir -p "$home"
  if [ ! -f "$home/vesk_params.txt" ]; then
    "$build/src/server/veskd" -p "$home" >/dev/null
    # A one-host store on the loopback address, found without multicast.
    sed -i -e "s/^net_interface .*/net_interface     127.0.0.1/" \
           -e "s/^subnet_mask .*/subnet_mask       255.0.0.0/" \
           -e "s/^use_multicast .*/use_multicast     0/" \
           -e "s/^mgt_port .*/mgt_port          $((base + 720))/" \
           -e "s/^svr_port .*/svr_port          $((base + 721))/" \
           -e "s/^int_port .*/int_port          $((base + 722))/" \
           -e "s/^secure_mgt_port .*/secure_mgt_port   $((base + 723))/" \
           -e "s/^secure_svr_port .*/secure_svr_port   $((base + 724))/" "$home/vesk_params.txt"
  fi
  # Earlier builds wrote the loopback address back as its network, which selects no interface.
  sed -i -e "s/^net_interface  *127\.0\.0\.0$/net_interface     127.0.0.1/" "$home/vesk_params.txt"
  # The daemon restarts itself from its installation directory.
  ln -sf "$build/src/server/veskd" "$home/veskd"
  [ -f "$home/vesk_tlog0.txt" ] && start_mark=$(wc -l <"$home/vesk_tlog0.txt")
  (cd "$home" && VESK_HOME="$home" exec nohup "$home/veskd" -d) </dev/null >/dev/null 2>&1 &
  echo $! >"$pidfile"
  for _ in $(seq 1 300); do
    since_start_has "command-line daemon initialization completed" && break
    running || { echo "vesk: the daemon ended during start-up; see $home/vesk_tlog0.txt" >&2; exit 1; }
    sleep 0.1
  done
  echo "vesk: daemon started for $home (pid $(cat "$pidfile"))"
fi

# The daemon forms its one-host group by itself (the loopback address); the host then joins its store.
vesk_tool="$build/src/tool/vesk"
member() {
  local out
  out=$(VESK_HOME="$home" "$vesk_tool" query 2>/dev/null) || true
  [[ $out == *"status: ACTIVE  (local host)"* ]]
}
if ! member; then
  for _ in $(seq 1 600); do
    since_start_has "Membership check completed." && break
    running || { echo "vesk: the daemon ended; see $home/vesk_tlog0.txt" >&2; exit 1; }
    sleep 0.1
  done
  VESK_HOME="$home" "$vesk_tool" join >/dev/null 2>&1 || true
  for _ in $(seq 1 120); do
    member && break
    sleep 0.5
  done
  member || { echo "vesk: the host did not join its store; see $home/vesk_tlog0.txt" >&2; exit 1; }
fi
echo "vesk: the local host is a member of its one-host store"
# The store serves clients once its partitions are placed: the partition layer reports the end of the first
# load balancing.
placed() {
  since_start_has "Load bal done signalled"
}
for _ in $(seq 1 120); do
  placed && break
  running || { echo "vesk: the daemon ended; see $home/vesk_tlog0.txt" >&2; exit 1; }
  sleep 0.5
done
placed ||
  { echo "vesk: the store did not place its partitions; see $home/vesk_tlog0.txt" >&2; exit 1; }

mgt_port=$(awk '$1 == "mgt_port" {print $2}' "$home/vesk_params.txt")
svr_port=$(awk '$1 == "svr_port" {print $2}' "$home/vesk_params.txt")
echo "vesk: serving clients on port $svr_port; management port $mgt_port; trace in $home/vesk_tlog0.txt"
echo "vesk: clients (the client library) reach it with   VESK_HOME=$home"
echo "vesk: reach it with   VESK_HOME=$home $vesk_tool query"
echo "vesk: stop it with    scripts/run-local.sh --stop"
