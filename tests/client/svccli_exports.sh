#!/usr/bin/env bash
# The service client library exports its C interface and nothing else, under a versioned SONAME:
# svccli_exports.sh <library file>.
set -euo pipefail
lib=$1
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
if [ "$soname" != "libvesk_svccli.so.5" ]; then
  echo "SONAME is '$soname', expected libvesk_svccli.so.5"
  exit 1
fi
names=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
others=$(grep -vE '^(Vesklib_|Query_)' <<<"$names" | grep -vx 'VESK_SVCCLI_5' || true)
if [ -n "$others" ]; then
  echo "exported beyond the interface:"
  printf '%s\n' "$others" | head -40
  exit 1
fi
for f in Vesklib_init Vesklib_store_obj Vesklib_invoke Query_is_blob_valid; do
  grep -qx "$f" <<<"$names" || { echo "$f is not exported"; exit 1; }
done
echo ok
