#!/usr/bin/env bash
# What bench/run's counts and table are made of, on small files of known
# content: lock calls and layers out of a callgrind file (names compressed
# as callgrind writes them), the difference of two runs per request, and
# the table's targets and rows that moved. No benchmark runs here.
#   report_test.sh PATH/TO/talven_bench_table
set -euo pipefail
table=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/report/counts.sh
source "$here/counts.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # what, expected, actual
  if [[ $2 == "$3" ]]; then return 0; fi
  printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
  failures=$((failures + 1))
}
contains() {  # what, line expected in a file, file
  grep -qxF -- "$2" "$3" && return 0
  printf 'FAILED: %s\n  no line: %s\n' "$1" "$2" >&2
  failures=$((failures + 1))
}
lacks() {  # what, text, file
  grep -qF -- "$2" "$3" || return 0
  printf 'FAILED: %s\n  unexpected: %s\n' "$1" "$2" >&2
  failures=$((failures + 1))
}

# A callgrind file for `requests` requests: the runtime locks 3 times each
# and makes one queue operation (a queue flag), the driver takes its port
# lock once, the host kit (in the executable) locks twice and takes a read
# lock once, the benchmark's loop never; an unlock, an internal re-lock, a
# lock attribute call and the driver's lock release are not acquisitions.
callgrind_file() {  # requests
  local n=$1
  cat <<CALLGRIND
# callgrind format
version: 1
events: Ir
summary: $((1000 + 50 * n))

ob=(1) /build/runtime/libtalven-hostrt.so
fl=(1) ???
fn=(1) talven::runtime::queueAppend(RequestQueue*, DriverRequest*)
0 $((10 * n))
cob=(2) /lib/x86_64-linux-gnu/libc.so.6
cfi=(2) ./nptl/pthread_mutex_lock.c
cfn=(2) pthread_mutex_lock@@GLIBC_2.2.5
calls=$((3 * n)) 0
0 $((20 * n))
cob=(2)
cfi=(2)
cfn=(3) pthread_mutex_unlock@@GLIBC_2.2.5
calls=$((3 * n)) 0
0 $((9 * n))
fn=(10) talven::runtime::(anonymous namespace)::ops::QueueAppend(RequestQueue*, DriverRequest*)
0 $((2 * n))
cfn=(1)
calls=$n 0
0 $((10 * n))

ob=(4) /build/libtalven.so
fl=(4) ???
fn=(11) talven::onPortData(int)
0 $((30 * n))
cfn=(12) talven::lockEnter(PlatformLock*)
calls=$n 0
0 $((5 * n))
cfn=(13) talven::lockLeave(PlatformLock*)
calls=$n 0
0 $((4 * n))

ob=(3) /build/bench/talven_bench_loopback
fl=(3) ???
fn=(4) talven::hostkit::Port::submit(talven::hostkit::Request&)
0 $((5 * n))
cob=(2)
cfi=(2)
cfn=(2)
calls=$((2 * n)) 0
0 $((13 * n))
cob=(2)
cfi=(2)
cfn=(5) __pthread_rwlock_rdlock
calls=$n 0
0 $((4 * n))
cob=(2)
cfn=(6) pthread_mutexattr_init@@GLIBC_2.34
calls=1 0
0 3
fn=(7) talven::bench::Chain::onEnd(talven::hostkit::Request&, void*)
0 $((2 * n))
cob=(2)
cfn=(8) __pthread_mutex_cond_lock
calls=$n 0
0 $((6 * n))

ob=(2)
fl=(2)
fn=(2)
0 $((20 * n))
CALLGRIND
}
callgrind_file 10 >"$work/cg.10"
callgrind_file 30 >"$work/cg.30"
lock_calls "$work/cg.10" >"$work/locks.10"
lock_calls "$work/cg.30" >"$work/locks.30"
expect "lock calls by the caller's layer" \
  "$(printf 'driver: port lock\t10\nhost kit: pthread_mutex_lock\t20\nhost kit: pthread_rwlock_rdlock\t10\nruntime: pthread_mutex_lock\t30\nruntime: queue flag\t10')" \
  "$(cat "$work/locks.10")"
expect "lock acquisitions per request, largest first" \
  "$(printf '8.00\truntime: pthread_mutex_lock 3.00, host kit: pthread_mutex_lock 2.00, driver: port lock 1.00, host kit: pthread_rwlock_rdlock 1.00, runtime: queue flag 1.00')" \
  "$(difference_per_request "$work/locks.10" "$work/locks.30" 20 0.005)"
# Keys only the second run has count from zero.
printf 'write\t20\n' >"$work/calls.a"
printf 'read\t40\nwrite\t40\n' >"$work/calls.b"
expect "a call the first run never made" "$(printf '3.00\tread 2.00, write 1.00')" \
  "$(difference_per_request "$work/calls.a" "$work/calls.b" 20 0.005)"
expect "instructions per request" "50.00" "$(per_request "$(collected "$work/cg.10")" "$(collected "$work/cg.30")" 20)"
expect "the layer of each object and function" "driver|runtime|host kit|benchmark|C library|C++ library|libmodbus" \
  "$(awk "$layer_of"' BEGIN {
       printf "%s|%s|%s|%s|%s|%s|%s", layer("/b/driver/libtalven.so", "Driver"), layer("/b/libtalven-hostrt.so", "f"),
         layer("/b/talven_bench_loopback", "talvenHostServiceProc"), layer("/b/talven_bench_loopback", "main"),
         layer("/lib/ld-linux-x86-64.so.2", "__tls_get_addr"), layer("/lib/libstdc++.so.6", "f"),
         layer("/lib/libmodbus.so.5", "modbus_read_registers") }')"

# ---- the table: targets met and missed, and what moved
cat >"$work/now.tsv" <<'TSV'
loopback/raw_ping_pong	items_per_second=30000
loopback/talven_chained	items_per_second=28800
loopback/talven_sync	items_per_second=24000
loopback/modbus_read	items_per_second=20000
scale/talven_chained/32	items_per_second=300000
scale/raw_ping_pong/32	items_per_second=320000
serial/raw_ping_pong	items_per_second=10000
serial/talven_chained	items_per_second=9500
TSV
cat >"$work/counts.tsv" <<'TSV'
loopback/talven_chained	instructions_per_req=1000	layer_detail=driver 500, runtime 300, C library 150, benchmark 50	locks_per_req=4.00
loopback/talven_chained	syscalls_per_req=3.00	syscall_detail=sendto 1.00, epoll_wait 1.00, recvfrom 1.00
loopback/talven_sync	syscalls_per_req=4.50	syscall_detail=sendto 1.00, recvfrom 1.00, epoll_wait 1.00, futex 1.50
loopback/modbus_read	instructions_per_req=908	layer_detail=libmodbus 610, C library 285, benchmark 13
TSV
# Paired rounds: chained against the raw ping-pong in rounds of its own,
# which the table and the targets take over the ratio of the medians
# (0.96); against libmodbus no pair, so the medians' ratio stands.
printf 'run\tpaired_round_ms=40\tpaired_pairs=16\tpaired_visits=4\tpinning=3,4,5\n' >"$work/paired.tsv"
printf 'loopback/talven_chained\tratio:loopback/raw_ping_pong=0.91\tratio_q1:loopback/raw_ping_pong=0.884\tratio_q3:loopback/raw_ping_pong=0.95\n' \
  >>"$work/paired.tsv"
cat >"$work/before.tsv" <<'TSV'
run	cores=15	date=2026-12-01	commit=abc1234
loopback/raw_ping_pong	items_per_second=31000
loopback/talven_chained	items_per_second=20000	instructions_per_req=5000	locks_per_req=23
loopback/modbus_read	items_per_second=20500
TSV
"$table" "$work/now.tsv" "$work/paired.tsv" "$work/counts.tsv" --cores 2 --date 2026-12-24 --commit def5678 \
  --previous "$work/before.tsv" >"$work/table.md"
contains "a paired ratio judged, not the medians' 0.96" \
  "- chained ≥ 0.95× raw ping-pong, one connection (raw server): 0.91×, missed" "$work/table.md"
contains "without a pair, the medians' ratio" \
  "- chained ≥ 1.3× libmodbus, one connection (TALVEN on the raw server): 1.44×, met" "$work/table.md"
grep -qF '| 4.00 | - | 0.91× (0.88-0.95) | 1.44× |' "$work/table.md" ||
  { echo "FAILED: the paired ratio with its interquartile range, the medians' ratio bare" >&2; failures=$((failures + 1)); }
grep -q '^TALVEN benchmarks, 2026-12-24: 2 cores, .*Ratios (× columns, targets) are medians of per-round ratios' \
  "$work/table.md" || { echo "FAILED: the header says how ratios are measured" >&2; failures=$((failures + 1)); }
grep -qF 'adjacent rounds of about 40 ms each' "$work/table.md" && grep -qF '16 rounds of each, taken in 4 visits' "$work/table.md" &&
  grep -qF 'pinned (cores 3,4,5' "$work/table.md" ||
  { echo "FAILED: the paired rounds' length, count, visits and pinning" >&2; failures=$((failures + 1)); }
contains "a ratio missed" "- synchronous ≥ 0.85× raw ping-pong, one connection (raw server): 0.80×, missed" "$work/table.md"
contains "the client stack leaves the benchmark's loop out" \
  "- client stack ≤ 900 instructions/request, chained read: 950, missed" "$work/table.md"
contains "against libmodbus' stack, its loop left out too" \
  "- client stack below libmodbus' instructions/request (895), chained read: TALVEN ÷ libmodbus: 1.06×, missed" \
  "$work/table.md"
contains "a count at its limit" "- client ≤ 4 lock acquisitions/request in all, chained read: 4, met" "$work/table.md"
contains "futex calls taken out of the detail" \
  "- synchronous: no futex call per request (≤ 0.01), one connection (raw server): 1.5, missed" "$work/table.md"
contains "32 ports" "- 32 chained ports ≥ 0.9× 32 raw ping-pongs (raw server): 0.94×, met" "$work/table.md"
contains "the serial line" "- serial line: chained ≥ 0.9× raw pseudo-terminal ping-pong (raw server): 0.95×, met" \
  "$work/table.md"
contains "a target without figures" \
  "- serial line: synchronous ≥ 0.9× raw pseudo-terminal ping-pong (raw server): -, not measured" "$work/table.md"
grep -qF '| one connection | TALVEN synchronous read | raw server | 24000 |' "$work/table.md" &&
  grep -qF '| 4.50 (1.50 futex) |' "$work/table.md" ||
  { echo "FAILED: the synchronous row's system calls with its futex calls apart" >&2; failures=$((failures + 1)); }
contains "what moved, previous (medians) -> this (paired)" \
  "| one connection | TALVEN chained from the completion | raw server | 20000 → 28800 | 0.65× → 0.91× | 0.98× → 1.44× | - → 3.00 | 5000 → 1000 | 23.00 → 4.00 |" \
  "$work/table.md"
lacks "within the noise: not moved" "| one connection | raw ping-pong | raw server | 31000 → 30000" "$work/table.md"
lacks "rows new in this run: not in the comparison" "| serial line (pseudo-terminal) | raw ping-pong | raw server | - →" \
  "$work/table.md"
grep -qF "since the previous run (2026-12-01, 15 cores, abc1234) in this one (2026-12-24, 2 cores, def5678)" \
  "$work/table.md" || { echo "FAILED: both runs' dates, core counts and commits" >&2; failures=$((failures + 1)); }

# A run without paired rounds says its ratios are of medians.
"$table" "$work/now.tsv" "$work/counts.tsv" >"$work/unpaired.md"
contains "no pairs: the medians' ratio" "- chained ≥ 0.95× raw ping-pong, one connection (raw server): 0.96×, met" \
  "$work/unpaired.md"
grep -qF 'Ratios are of medians measured side by side in one run.' "$work/unpaired.md" ||
  { echo "FAILED: a run without pairs says so in its header" >&2; failures=$((failures + 1)); }

if ((failures > 0)); then
  echo "report_test: $failures failed; the table was:" >&2
  cat "$work/table.md" >&2
  exit 1
fi
echo "report_test: counts and table as expected"
