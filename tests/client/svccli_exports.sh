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
others=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' |
         grep -vE '^(Vesklib_|Query_)' | grep -vx 'VESK_SVCCLI_5' || true)
if [ -n "$others" ]; then
  echo "exported beyond the interface:"
  echo "$others" | head -40
  exit 1
fi
nm -D --defined-only "$lib" | grep -q ' Vesklib_init$' || nm -D --defined-only "$lib" | grep -q ' Vesklib_init@' ||
  { echo "Vesklib_init is not exported"; exit 1; }
echo ok
