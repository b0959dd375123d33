#!/usr/bin/env bash
# The service client library exports its C interface (the Vesklib_ calls of vesk/vesklib.h, the Veskpmi_
# calls of vesk/veskpmi.h and the Br_ calls of vesk/br.h) and nothing else,
# not even the query matching it shares with the daemon, under a versioned SONAME:
# svccli_exports.sh <library file> <public header directory>. Every exported name is declared there.
set -euo pipefail
lib=$1
headers=$2
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
if [ "$soname" != "libvesk_svccli.so.5" ]; then
  echo "SONAME is '$soname', expected libvesk_svccli.so.5"
  exit 1
fi
names=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
others=$(grep -vE '^(Vesklib_|Veskpmi_|Br_)' <<<"$names" | grep -vx 'VESK_SVCCLI_5' || true)
if [ -n "$others" ]; then
  echo "exported beyond the interface:"
  printf '%s\n' "$others" | head -40
  exit 1
fi
for f in $(grep -vx 'VESK_SVCCLI_5' <<<"$names"); do
  grep -qw "$f" "$headers"/*.h || { echo "$f is exported but no public header declares it"; exit 1; }
done
for f in Vesklib_init Vesklib_store_obj Vesklib_invoke Veskpmi_invoke Veskpmi_worker_start Br_start_backup Br_worker_init; do
  grep -qx "$f" <<<"$names" || { echo "$f is not exported"; exit 1; }
done
echo ok
