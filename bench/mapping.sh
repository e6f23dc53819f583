#!/usr/bin/env bash
# The port mapping against OpenSSH's `ssh -N -L` and direct TCP, side by side
# in one run, all on loopback towards the same local service:
#   zarn    forward (caller) -> zarn-relay (ws) -> serve (provider), end-to-end TLS
#   ssh     ssh -N -L -> a throwaway sshd (own config and keys, high port), default cipher
#   direct  the service itself
# Prints, per path: one-connection and 8-connection throughput (median of
# RUNS), CPU seconds per GB of the tunnel's own processes, time to first byte
# of 1,000 sequential new connections (p50/p99, median of RUNS), the RSS of
# caller and provider idle and with 8 sessions open; then the ratios to ssh.
#   bench/mapping.sh                          # build/bench, Release
#   BUILD_DIR=build/mine RUNS=1 MIB=256 bench/mapping.sh
# Environment: BUILD_DIR, BUILD_TYPE (Release), RUNS (3), MIB (1024, one
# connection; the 8 connections send MIB/8 each), CONNECTIONS (1000), PAIRS
# (10 device pairs share the new connections, see below), JOBS (2),
# KEEP=1 keeps the temporary directory, PROFILE=1 records `perf record -g` of
# the caller, relay and provider during one single-connection transfer,
# ZARN_CONNECT=FILE runs another zarn-connect binary (an earlier build).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build/bench}"
runs="${RUNS:-3}"
mib="${MIB:-1024}"
connections="${CONNECTIONS:-1000}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DZARN_BENCH=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target mapping_bench_client zarn-connect zarn-relay -j "${JOBS:-2}" >/dev/null
tool="$PWD/$build/bench/mapping_bench_client"
zarn="${ZARN_CONNECT:-$PWD/$build/src/exe/zarn-connect}"
relay_bin="$PWD/$build/src/exe/zarn-relay"

tmp="$(mktemp -d /tmp/zarn-mapping-XXXXXX)"
pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ "${KEEP:-0}" != 1 ]]; then
    rm -rf "$tmp"
  else
    echo "kept $tmp" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "mapping.sh: $*" >&2
  exit 1
}

# Starts a background process with its output in $tmp/$1.out and .err; its pid in $last.
start() {
  local name="$1"
  shift
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  last=$!
  pids+=("$last")
}

# Waits (bounded, 30 s) until file $1 holds a line matching $2; prints that line.
await_line() {
  local i line
  for ((i = 0; i < 300; i++)); do
    if line="$(grep -m1 -E "$2" "$1" 2>/dev/null)"; then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  die "no line matching '$2' in $1: $(cat "${1%.out}.err" 2>/dev/null)"
}

value() { # value KEY LINE: the value of KEY=... in a status line
  sed -n -E "s/.*(^|[ ])$1=([^ ]*).*/\2/p" <<<"$2"
}

clk_tck="$(getconf CLK_TCK)"
# utime+stime of the given processes and all their descendants, in ticks.
cpu_ticks() {
  local total=0 pid stat fields
  for pid in $(descendants "$@"); do
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || continue
    fields=(${stat##*) })
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}
descendants() {
  local pid child
  for pid in "$@"; do
    echo "$pid"
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      descendants "$child"
    done
  done
}
rss_kib() { # summed VmRSS of the processes and their descendants
  local total=0 pid kib
  for pid in $(descendants "$@"); do
    kib="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)" || continue
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib_of() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# --- the local service ---------------------------------------------------
start sink "$tool" serve
sink_port="$(value port "$(await_line "$tmp/sink.out" '^port=')")"

# --- our mapping: relay, provider, caller --------------------------------
mkdir -p "$tmp/relay"
start relay "$relay_bin" serve --listen 127.0.0.1:0 --data "$tmp/relay"
relay_pid=$last
relay_addr="$(value listening "$(await_line "$tmp/relay.out" '^listening=')")"
relay_url="http://$relay_addr/zarn/device-tunnel"
quiet() { "$@" >>"$tmp/setup.log" 2>&1 || die "failed: $* ($(tail -1 "$tmp/setup.log"))"; }
# Device pair $1: a provider exposing the service and a caller forwarding to
# it; sets serve_pid, forward_pid and zarn_port.
make_pair() {
  local prov="$tmp/prov-$1" call="$tmp/call-$1"
  quiet "$zarn" init --dir "$prov" --id "prov-$1" --relay "$relay_url"
  quiet "$zarn" init --dir "$call" --id "call-$1" --relay "$relay_url"
  quiet "$zarn" trust --config "$prov/config.json" --identity "$call/identity.json"
  quiet "$zarn" trust --config "$call/config.json" --identity "$prov/identity.json" --service bench
  quiet "$zarn" expose --config "$prov/config.json" --service bench --target "127.0.0.1:$sink_port" \
    --allow "call-$1"
  quiet "$zarn" export-registration --config "$prov/config.json" --output "$tmp/prov-$1.json"
  quiet "$zarn" export-registration --config "$call/config.json" --output "$tmp/call-$1.json"
  quiet "$relay_bin" import-registration --data "$tmp/relay" "$tmp/prov-$1.json"
  quiet "$relay_bin" import-registration --data "$tmp/relay" "$tmp/call-$1.json"
  start "serve-$1" "$zarn" serve --config "$prov/config.json"
  serve_pid=$last
  await_line "$tmp/serve-$1.out" '^serving device=' >/dev/null
  start "forward-$1" "$zarn" forward --config "$call/config.json" --peer "prov-$1" --service bench \
    --listen 127.0.0.1:0
  forward_pid=$last
  zarn_port="$(value listening "$(await_line "$tmp/forward-$1.out" '^listening=')" | sed 's/.*://')"
}
# The relay lets one device open about 10 tunnel sockets a second (a burst of
# 40), so new connections are spread over PAIRS device pairs; everything else
# runs through pair 0, whose processes are the ones measured.
pairs="${PAIRS:-10}"
gap_ms=$(((1000 / 9 + pairs - 1) / pairs))
ttfb_ports=""
for ((i = pairs - 1; i >= 0; i--)); do
  make_pair "$i"
  ttfb_ports+="${ttfb_ports:+,}$zarn_port"
done
zarn_idle_caller="$(rss_kib "$forward_pid")"
zarn_idle_provider="$(rss_kib "$serve_pid")"
"$tool" ready "$zarn_port" 30 || die "no session through the mapping: $(cat "$tmp"/forward-0.err "$tmp"/serve-0.err)"

# --- OpenSSH --------------------------------------------------------------
ssh_dir="$tmp/ssh"
mkdir -m 700 "$ssh_dir"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/user_key"
cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
sshd_port="$(value port "$("$tool" freeport)")"
cat >"$ssh_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $ssh_dir/host_key
AuthorizedKeysFile $ssh_dir/authorized_keys
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
LogLevel ERROR
EOF
if [[ "$(id -u)" == 0 && ! -d /run/sshd ]]; then
  # sshd's privilege separation directory, which its system service normally creates.
  mkdir -p -m 0755 /run/sshd
fi
start sshd /usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config"
sshd_pid=$last
ssh_port="$(value port "$("$tool" freeport)")"
for ((i = 0; i < 50; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && break
  sleep 0.1
done
start ssh ssh -N -F /dev/null -i "$ssh_dir/user_key" -p "$sshd_port" -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes \
  -L "127.0.0.1:$ssh_port:127.0.0.1:$sink_port" "$(id -un)@127.0.0.1"
ssh_pid=$last
"$tool" ready "$ssh_port" 30 || die "no session through ssh -L: $(cat "$tmp/ssh.err" "$tmp/sshd.err")"
ssh_session_pids() { # the sshd processes serving our one client connection
  descendants "$sshd_pid" | grep -v -x "$sshd_pid"
}
ssh_idle_caller="$(rss_kib "$ssh_pid")"
ssh_idle_provider="$(rss_kib $(ssh_session_pids))"

# --- measurements -----------------------------------------------------------
declare -A port=([zarn]=$zarn_port [ssh]=$ssh_port [direct]=$sink_port)
declare -A many=([zarn]=$ttfb_ports [ssh]=$ssh_port [direct]=$sink_port)
paths=(zarn ssh direct)
tunnel_pids() {
  case "$1" in
    zarn) echo "$forward_pid $relay_pid $serve_pid" ;;
    ssh) echo "$ssh_pid $(ssh_session_pids)" ;;
    direct) ;;
  esac
}
declare -A single parallel cpu p50 p99
bytes=$((mib * 1024 * 1024))
for ((run = 1; run <= runs; run++)); do
  # One path after the other within a run, so that the machine's noise falls on all of them.
  for path in "${paths[@]}"; do
    pids_of="$(tunnel_pids "$path")"
    before=0
    [[ -n "$pids_of" ]] && before="$(cpu_ticks $pids_of)"
    if [[ "${PROFILE:-0}" == 1 && "$path" == zarn && "$run" == 1 ]]; then
      perf record -q -g -o "$tmp/perf.data" -p "$(tr ' ' ',' <<<"$pids_of")" 2>/dev/null &
      perf_pid=$!
      sleep 0.5
    fi
    line="$("$tool" bulk "${port[$path]}" "$bytes" 1)" || die "$path: one-connection transfer failed"
    if [[ -n "${perf_pid:-}" ]]; then
      kill -INT "$perf_pid"
      wait "$perf_pid" || true
      unset perf_pid
      perf report -i "$tmp/perf.data" --no-children --sort dso,symbol --percent-limit 0.7 --stdio \
        2>/dev/null | grep -v '^$' | grep -v '^#' | grep '%' >"$tmp/perf.txt" || true
      cp "$tmp/perf.data" "${PERF_OUT:-/tmp/zarn-mapping-perf.data}" 2>/dev/null || true
    fi
    single[$path]+=" $(value mbps "$line")"
    if [[ -n "$pids_of" ]]; then
      after="$(cpu_ticks $pids_of)"
      cpu[$path]+=" $(awk -v t=$((after - before)) -v hz="$clk_tck" -v b="$bytes" \
        'BEGIN { printf "%.3f", t / hz / (b / 1e9) }')"
    fi
    line="$("$tool" bulk "${port[$path]}" $((bytes / 8)) 8)" || die "$path: 8-connection transfer failed"
    parallel[$path]+=" $(value mbps "$line")"
    line="$("$tool" ttfb "${many[$path]}" "$connections" "$gap_ms")" || die "$path: new connections failed"
    p50[$path]+=" $(value p50_ms "$line")"
    p99[$path]+=" $(value p99_ms "$line")"
  done
done

# 8 sessions open at once.
start hold_zarn "$tool" hold "$zarn_port" 8
hold_zarn=$last
await_line "$tmp/hold_zarn.out" '^held=' >/dev/null
zarn_busy_caller="$(rss_kib "$forward_pid")"
zarn_busy_provider="$(rss_kib "$serve_pid")"
zarn_busy_relay="$(rss_kib "$relay_pid")"
kill "$hold_zarn"
start hold_ssh "$tool" hold "$ssh_port" 8
hold_ssh=$last
await_line "$tmp/hold_ssh.out" '^held=' >/dev/null
ssh_busy_caller="$(rss_kib "$ssh_pid")"
ssh_busy_provider="$(rss_kib $(ssh_session_pids))"
kill "$hold_ssh"

# --- report ---------------------------------------------------------------------
declare -A m
for path in "${paths[@]}"; do
  m[single_$path]="$(median ${single[$path]})"
  m[parallel_$path]="$(median ${parallel[$path]})"
  m[p50_$path]="$(median ${p50[$path]})"
  m[p99_$path]="$(median ${p99[$path]})"
  m[cpu_$path]="$(median ${cpu[$path]:-0})"
done
echo "mapping benchmark: $mib MiB per transfer, $connections new connections, median of $runs run(s)"
printf '%-8s %14s %14s %10s %10s %10s\n' path "1 conn MB/s" "8 conn MB/s" "CPU s/GB" "p50 ms" "p99 ms"
for path in "${paths[@]}"; do
  c="${m[cpu_$path]}"
  [[ "$path" == direct ]] && c="-"
  printf '%-8s %14s %14s %10s %10s %10s\n' "$path" "${m[single_$path]}" "${m[parallel_$path]}" "$c" \
    "${m[p50_$path]}" "${m[p99_$path]}"
done
echo "runs:"
for path in zarn ssh; do
  echo "  $path 1conn:${single[$path]}  8conn:${parallel[$path]}  cpu:${cpu[$path]}  p50:${p50[$path]}  p99:${p99[$path]}"
done
echo "RSS MiB          caller idle   caller 8 sessions   provider idle   provider 8 sessions"
printf '%-16s %11s %19s %15s %21s\n' zarn "$(mib_of "$zarn_idle_caller")" "$(mib_of "$zarn_busy_caller")" \
  "$(mib_of "$zarn_idle_provider")" "$(mib_of "$zarn_busy_provider")"
printf '%-16s %11s %19s %15s %21s\n' "ssh (sshd)" "$(mib_of "$ssh_idle_caller")" \
  "$(mib_of "$ssh_busy_caller")" "$(mib_of "$ssh_idle_provider")" "$(mib_of "$ssh_busy_provider")"
echo "relay RSS with 8 sessions: $(mib_of "$zarn_busy_relay") MiB"
echo "ratios zarn/ssh (target):"
echo "  1 conn throughput  $(ratio "${m[single_zarn]}" "${m[single_ssh]}")  (>= 1.5)"
echo "  8 conn throughput  $(ratio "${m[parallel_zarn]}" "${m[parallel_ssh]}")  (>= 1.5)"
echo "  CPU per GB         $(ratio "${m[cpu_zarn]}" "${m[cpu_ssh]}")  (<= 0.8)"
echo "  new connection p50 ${m[p50_zarn]} ms (<= 2), p99 ${m[p99_zarn]} ms (<= 10)"
echo "  provider idle RSS  $(mib_of "$zarn_idle_provider") MiB (<= 16)"
echo "ratios zarn/direct: 1 conn $(ratio "${m[single_zarn]}" "${m[single_direct]}")," \
  "8 conn $(ratio "${m[parallel_zarn]}" "${m[parallel_direct]}")"
if [[ -s "$tmp/perf.txt" ]]; then
  echo "profile of caller+relay+provider (self time, one transfer):"
  head -40 "$tmp/perf.txt"
fi
