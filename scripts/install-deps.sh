#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent:
# apt-get runs only when something is missing. Needs root (or sudo) for that.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev clang-format clang-tidy
  libssl-dev libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libssh-dev libacl1-dev
  libgtest-dev libgmock-dev
  openssh-client openssh-server openssh-sftp-server curl procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# Boost 1.81's development package conflicts with the distribution's default
# 1.74 one; apt removes the older one when asked for the newer.
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
