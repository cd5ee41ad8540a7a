#!/bin/sh
# The library's exported symbols and soname against the list kept in the
# tree: a symbol added, removed or renamed by accident fails here. A change
# meant to be made updates capi/talven-host.symbols in the same commit
# (and a removal or a changed signature bumps the soname).
# Usage: check_symbols.sh LIBRARY SYMBOL_LIST SONAME
set -eu
library=$1 list=$2 soname=$3
command -v nm >/dev/null || { echo "nm (binutils) is not on PATH"; exit 1; }
exported=$(nm -D --defined-only --format=posix "$library" | awk '{print $1}' | sort)
if ! printf '%s\n' "$exported" | diff -u "$list" - ; then
    echo "the exported symbols of $library differ from $list (- kept, + exported)"
    exit 1
fi
actual=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
if [ "$actual" != "$soname" ]; then
    echo "soname of $library is '$actual', expected '$soname'"
    exit 1
fi
echo "$(printf '%s\n' "$exported" | wc -l) exported symbols match $list; soname $actual"
