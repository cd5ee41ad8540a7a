# The shell side of bench/run's counts, sourced by it and by the report's
# test: what callgrind and strace files hold, per request, as the
# difference of two run lengths.
# shellcheck shell=bash

# difference / requests between two runs, to two decimals
per_request() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (b - a) / n }'; }

# Instructions callgrind collected in a run: the file's summary line.
collected() { awk '/^summary:/ { print $2 }' "$1"; }

# The layer of the client stack an object's function belongs to (awk).
# The host kit is a static library: its functions are the executable's
# that are not the benchmark's own (its loop, its options, its counting
# allocator, the strings those use).
layer_of='
  function layer(object, function_name,   base) {
    base = object; sub(/.*\//, "", base)
    if (base ~ /^libtalven-hostrt/) return "runtime"
    if (base ~ /^libtalven\./) return "driver"
    if (base ~ /^(libc\.|ld-linux|libm\.|libpthread)/) return "C library"
    if (base ~ /^(libstdc\+\+|libgcc_s)/) return "C++ library"
    if (base ~ /^libmodbus/) return "libmodbus"
    if (base ~ /^talven_bench/) {
      if (function_name ~ /^(talven::bench::|main$|CLI::|benchmark::|operator (new|delete)|std::)/) return "benchmark"
      return "host kit"
    }
    return base
  }'

# Every function's self cost in a callgrind file, as callgrind_annotate
# prints it; annotated once, next to the file, since several counts read it.
annotated() {
  [[ -s $1.annotated ]] || callgrind_annotate --threshold=100 "$1" >"$1.annotated" 2>/dev/null || true
  cat "$1.annotated"
}

# Self cost of every object (library, executable) in a callgrind file.
cost_by_object() {
  annotated "$1" |
    awk 'match($0, /\[[^]]*\]$/) && $1 ~ /^[0-9,]+$/ {
           object = substr($0, RSTART + 1, RLENGTH - 2); sub(/.*\//, "", object)
           gsub(",", "", $1); sum[object] += $1 }
         END { for (o in sum) print o, sum[o] }' | LC_ALL=C sort
}

# Self cost of every layer in a callgrind file, "LAYER<TAB>COST" (names
# with spaces), or with `functions` of every function: "LAYER: NAME<TAB>COST".
cost_by_layer() {
  annotated "$1" |
    awk -v functions="${2:-}" "$layer_of"'
      match($0, /\[[^]]*\]$/) && $1 ~ /^[0-9,]+$/ {
        object = substr($0, RSTART + 1, RLENGTH - 2)
        name = substr($0, 1, RSTART - 2); sub(/^ *[0-9,]+ *\([^)]*\) *[^:]*:/, "", name)
        gsub(",", "", $1); key = layer(object, name); if (functions != "") key = key ": " name
        sum[key] += $1 }
      END { for (k in sum) print k "\t" sum[k] }' | LC_ALL=C sort
}

# The costliest functions per request between two callgrind files, one a
# line: "COST  LAYER: FUNCTION".
profile_per_request() {  # first second requests
  LC_ALL=C join -t $'\t' -a 2 -e 0 -o 0,1.2,2.2 <(cost_by_layer "$1" functions) <(cost_by_layer "$2" functions) |
    awk -F '\t' -v n="$3" '{ d = ($3 - $2) / n; if (d >= 0.5) printf "%8.1f  %s\n", d, $1 }' | sort -rn | head -60
}

# Lock acquisitions in a callgrind file, by the layer of the caller:
# "LAYER: CALL<TAB>CALLS". Counted are the calls of the pthread lock
# functions and of the stack's own locks, which take no pthread call: the
# driver's port lock (one call of talven::lockEnter each; kept out of line
# so that it can be counted) and the runtime's queue flags (each queue
# operation takes one). Names are compressed in the file: "(id) name" the
# first time, "(id)" after.
lock_calls() {
  awk "$layer_of"'
    function named(kind, spec,   id, rest) {
      if (match(spec, /^\([0-9]+\)/)) {
        id = substr(spec, 2, RLENGTH - 2); rest = substr(spec, RLENGTH + 1); sub(/^ /, "", rest)
        if (rest != "") names[kind, id] = rest
        return names[kind, id]
      }
      return spec
    }
    /^ob=/ { object = named("ob", substr($0, 4)); next }
    /^cob=/ { named("ob", substr($0, 5)); next }
    /^fn=/ { caller = named("fn", substr($0, 4)); next }
    /^cfn=/ { callee = named("fn", substr($0, 5)); sub(/@.*/, "", callee); sub(/^_+/, "", callee); next }
    /^calls=/ {
      lock = ""
      if (callee ~ /^pthread_(mutex_(lock|trylock|timedlock|clocklock)|rwlock_(try|timed|clock)?(rd|wr)lock|spin_(try)?lock|cond_(wait|timedwait|clockwait))$/) lock = callee
      else if (callee ~ /^talven::lockEnter\(/) lock = "port lock"
      else if (callee ~ /^talven::runtime::queue(Append|TakeFirst|Remove|Count|First|Next)\(/) lock = "queue flag"
      if (lock != "") { split(substr($0, 7), count, " "); sum[layer(object, caller) ": " lock] += count[1] }
    }
    END { for (k in sum) print k "\t" sum[k] }' "$1" | LC_ALL=C sort
}

# Two runs' "KEY<TAB>COUNT" lines -> "key count, ..." per request, largest
# first, and the total first of all: "TOTAL<TAB>DETAIL". Keys with less
# than `least` per request are left out of the detail.
difference_per_request() {  # first second requests least
  LC_ALL=C join -t $'\t' -a 2 -e 0 -o 0,1.2,2.2 <(cat "$1") <(cat "$2") |
    awk -F '\t' -v n="$3" -v least="$4" '{ d = ($3 - $2) / n; total += d; if (d >= least) printf "%.2f\t%s\n", d, $1 }
      END { printf "%.2f\tTOTAL\n", total }' | sort -t $'\t' -k1,1gr |
    awk -F '\t' '$2 == "TOTAL" { total = $1; next } { detail = detail sep $2 " " ($1 >= 10 ? sprintf("%d", $1) : $1); sep = ", " }
      END { printf "%s\t%s\n", total, detail }'
}

# Two runs' costs by object -> "name count, ..." per request, largest first.
objects_per_request() {
  LC_ALL=C join -a 2 -e 0 -o 0,1.2,2.2 <(cost_by_object "$1") <(cost_by_object "$2") |
    awk -v n="$3" '{ d = ($3 - $2) / n; if (d >= 1) printf "%d %s\n", d, $1 }' | sort -rn |
    awk '{ printf "%s%s %d", sep, $2, $1; sep = ", " }'
}

# Self cost, in a callgrind file, of the functions of one object.
self_cost_of() {
  annotated "$1" |
    awk -v object="[$2]" 'index($0, object) { gsub(",", "", $1); sum += $1 } END { print sum + 0 }'
}

# A strace -c table -> "CALL<TAB>CALLS": calls in column 4, the name last.
strace_calls() {
  awk '$NF != "syscall" && $NF != "total" && $4 ~ /^[0-9]+$/ { print $NF "\t" $4 }' "$1" | LC_ALL=C sort
}
