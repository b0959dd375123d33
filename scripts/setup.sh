#!/usr/bin/env bash
# Installs every Debian package that building, running and testing vesk needs.
# Idempotent and quick when everything is present: apt-get runs only for what dpkg lacks.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ ccache pkg-config
  libssl-dev openssl libjansson-dev uuid-dev zlib1g-dev libminizip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 nftables python3
  redis-tools redis-server
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The server package starts its own instance; tests start theirs on free ports.
  if printf '%s\n' "${missing[@]}" | grep -qx redis-server; then
    ($SUDO systemctl disable --now redis-server 2>/dev/null || $SUDO service redis-server stop 2>/dev/null) || true
  fi
fi

# The unprivileged user a daemon running as root runs its Node.js grid workers as (host parameter
# "worker_user", this user by default): a system user without a login or a home.
if ! getent passwd vesk >/dev/null; then
  echo "setup: adding the system user vesk"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin vesk
fi
