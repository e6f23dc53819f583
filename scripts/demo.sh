#!/usr/bin/env bash
# The program's main job on one machine: a local zarn-relay on loopback, a
# throwaway OpenSSH server for the current user, a provider (`host`) offering it
# and a caller (`connect`) mapping it to a loopback port, then an SSH login
# through the mapping that prints `whoami`. Everything it starts is stopped on
# exit, on failure and on Ctrl+C; its files live in one temporary directory.
#
#   scripts/demo.sh                  # installs what is missing, builds, runs
#   DEMO_PORT=2200 scripts/demo.sh   # the caller's local port (default 2222)
#   KEEP=1 scripts/demo.sh           # keep the temporary directory and its logs
set -euo pipefail
cd "$(dirname "$0")/.."

listen_port="${DEMO_PORT:-2222}"
wait_seconds=30

step() { printf '== %s\n' "$*"; }
fail() {
  printf 'demo failed: %s\n' "$*" >&2
  exit 1
}

step "installing missing packages and building (release preset)"
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zarn-connect zarn-relay
bin="$PWD/build/release/src/exe"

work="$(mktemp -d "${TMPDIR:-/tmp}/zarn-demo.XXXXXX")"
pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  # Bounded: whatever has not stopped after 5 seconds is killed.
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    for log in relay.err sshd.err host.out host.err connect.out connect.err; do
      if [ -s "$work/$log" ]; then
        printf -- '--- %s (last lines)\n' "$log" >&2
        tail -n 15 "$work/$log" >&2
      fi
    done
  fi
  if [ -n "${KEEP:-}" ]; then
    printf 'files kept in %s\n' "$work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits (bounded) until `file` has a line matching the extended regex `pattern`
# and prints the first such line; fails early when `pid` has exited.
await_line() {
  local file="$1" pattern="$2" pid="$3" what="$4"
  local deadline=$((SECONDS + wait_seconds))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -f "$file" ] && grep -Eq -- "$pattern" "$file"; then
      grep -Em1 -- "$pattern" "$file"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      fail "$what exited before it was ready"
    fi
    sleep 0.1
  done
  fail "$what was not ready within ${wait_seconds}s"
}

step "starting zarn-relay on loopback"
"$bin/zarn-relay" serve --listen 127.0.0.1:0 --data "$work/relay-data" >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
relay_addr="$(await_line "$work/relay.out" '^listening=' "${pids[-1]}" "zarn-relay")"
relay_addr="${relay_addr#listening=}"
relay_url="http://$relay_addr/zarn/device-tunnel"
echo "relay: $relay_url"

step "starting a throwaway OpenSSH server for $(id -un)"
sshd_bin="$(command -v sshd || echo /usr/sbin/sshd)"
[ -x "$sshd_bin" ] || fail "sshd not found (package openssh-server)"
mkdir -p "$work/ssh"
chmod 700 "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user_key"
cp "$work/ssh/user_key.pub" "$work/ssh/authorized_keys"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p /run/sshd # privilege separation directory, absent until the package's service has run
fi
sshd_port=""
for _ in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 40000))
  cat >"$work/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
  "$sshd_bin" -D -e -f "$work/ssh/sshd_config" 2>"$work/sshd.err" &
  sshd_pid=$!
  deadline=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$sshd_pid" 2>/dev/null; do
    if grep -q "Server listening on" "$work/sshd.err"; then
      sshd_port="$port"
      break
    fi
    sleep 0.1
  done
  if [ -n "$sshd_port" ]; then
    pids+=("$sshd_pid")
    break
  fi
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
done
[ -n "$sshd_port" ] || fail "the throwaway sshd did not start"
echo "sshd: 127.0.0.1:$sshd_port"

step "provider: zarn-connect host"
"$bin/zarn-connect" host --dir "$work/provider" --relay "$relay_url" --target "127.0.0.1:$sshd_port" \
  >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
await_line "$work/host.out" '^serving device=' "${pids[-1]}" "host" >/dev/null
key="$(grep -Em1 '^zarn1\.' "$work/host.out")" || fail "host printed no connection key"
printf '%s\n' "$key" >"$work/connection-key.txt"
grep -Ev '^zarn1\.' "$work/host.out" | sed 's/^/  /'
echo "  connection key: ${key:0:24}… (saved to a private file)"

step "caller: zarn-connect connect on 127.0.0.1:$listen_port"
"$bin/zarn-connect" connect --dir "$work/client" --key-file "$work/connection-key.txt" \
  --listen "127.0.0.1:$listen_port" >"$work/connect.out" 2>"$work/connect.err" &
pids+=($!)
await_line "$work/connect.out" '^listening=' "${pids[-1]}" "connect" | sed 's/^/  /'

step "ssh -p $listen_port $(id -un)@127.0.0.1 whoami (through the relay, end-to-end TLS)"
who="$(ssh -p "$listen_port" -i "$work/ssh/user_key" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile="$work/ssh/known_hosts" -o LogLevel=ERROR \
  -o ConnectTimeout=15 "$(id -un)@127.0.0.1" whoami)" || fail "the SSH login through the mapping failed"
echo "whoami: $who"
[ "$who" = "$(id -un)" ] || fail "unexpected whoami answer: $who"
step "done; stopping everything"
