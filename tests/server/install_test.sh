#!/usr/bin/env bash
# The install step puts every deliverable where the service files and the README say, and what it installs
# runs from there: install_test.sh <build directory>. Installs into a staging directory (DESTDIR) that it
# removes again.
set -euo pipefail
build=$1
stage=$(mktemp -d /tmp/vesk-install-XXXXXX)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" >/dev/null
for f in usr/local/vesk5/veskd usr/local/bin/vesk usr/local/lib/libvesk_svccli.so.5 \
         usr/local/lib/libvesk_mgtcli.so.5 usr/local/include/vesk/vesklib.h usr/local/include/vesk/climgt.h \
         usr/local/include/vesk/mgti.h usr/local/include/vesk/vesk_api.h usr/local/share/vesk/veskd.service \
         usr/local/share/vesk/veskd.init; do
  [ -e "$stage/$f" ] || { echo "not installed: /$f"; exit 1; }
done
[ -x "$stage/usr/local/vesk5/veskd" ] && [ -x "$stage/usr/local/bin/vesk" ] || { echo "not executable"; exit 1; }
# The C grid worker beside the daemon, where the daemon starts it from.
[ -x "$stage/usr/local/vesk5/vesk_c_ig_wkr" ] || { echo "not installed: the C grid worker"; exit 1; }
# The Node.js twin runner where the daemon's grid spawner starts it, its addon finding the worker shim in the
# library directory.
runner=$stage/usr/local/vesk5/node_modules/dtwin-model-ig-runner
for f in index.js package.json vesk_node_runner.node; do
  [ -e "$runner/$f" ] || { echo "not installed: the twin runner's $f"; exit 1; }
done
[ -x "$stage/usr/local/vesk5/node" ] || { echo "not installed: node beside the daemon"; exit 1; }
runpath=$(readelf -d "$runner/vesk_node_runner.node" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
[ "$runpath" = /usr/local/lib ] || { echo "runner addon runpath: '$runpath'"; exit 1; }
# The service file starts the daemon from where it was installed.
grep -q '^ExecStart=/usr/local/vesk5/veskd$' "$stage/usr/local/share/vesk/veskd.service"
# Installed, the tool finds its libraries in the library directory, not in the build tree.
runpath=$(readelf -d "$stage/usr/local/bin/vesk" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
[ "$runpath" = /usr/local/lib ] || { echo "vesk runpath: '$runpath'"; exit 1; }
out=$(LD_LIBRARY_PATH=$stage/usr/local/lib "$stage/usr/local/bin/vesk" help)
grep -q "vesk" <<<"$out" || { echo "vesk help: $out"; exit 1; }
# A compiler finds the public headers as installed: the client library's C interface compiles on its own.
printf '#include <vesk/vesklib.h>\n#include <vesk/climgt.h>\nint main(void) { return 0; }\n' >"$stage/use.c"
cc -I"$stage/usr/local/include" -c "$stage/use.c" -o "$stage/use.o"
echo ok
