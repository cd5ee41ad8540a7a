#!/bin/sh
# Installs the build into a scratch prefix, builds the C example against it
# with pkg-config alone (cc, the installed header, libtalven-host.so by its
# soname) and runs it: it must find the driver next to the library.
# Usage: check_install.sh BUILD_DIR EXAMPLE_SOURCE
set -eu
build=$1 example=$2
scratch=$(mktemp -d /tmp/talven-capi-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
libdir=$(find "$prefix" -name libtalven-host.so -printf '%h\n' | head -n 1)
test -n "$libdir"
test -f "$prefix/include/talven/talven.h"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -pedantic -Werror -o "$scratch/read_d100" "$example" \
    $(pkg-config --define-prefix --cflags --libs talven-host)
readelf -d "$scratch/read_d100" | grep -q 'Shared library: \[libtalven-host.so.1\]'
# No driver path given, none in the environment: the one beside the library.
env -u TALVEN_DRIVER LD_LIBRARY_PATH="$libdir" "$scratch/read_d100" | tee "$scratch/out.txt"
grep -q "0x1234 -1" "$scratch/out.txt"
echo "installed C API usable through pkg-config"
