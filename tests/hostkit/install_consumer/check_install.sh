#!/bin/sh
# Installs the build into a scratch prefix, moves the installed tree
# elsewhere, as an unpacked package would be, then builds an embedding host
# against it twice (CMake package, plain pkg-config) and runs both. Both
# must find the tree where it now is, not where the build was configured
# to go nor where it was installed.
set -eu
build=$1
source=$2
scratch=$(mktemp -d /tmp/talven-install-check-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
cmake --install "$build" --prefix "$scratch/installed" > "$scratch/install.log"
mv "$scratch/installed" "$scratch/moved"
prefix=$scratch/moved
libdir=$(find "$prefix" -name libtalven.so -printf '%h\n' | head -n 1)
test -n "$libdir"
if grep -l -e "$scratch/installed" -e "=$configured" "$libdir"/pkgconfig/*.pc; then
  echo "a pkg-config file above names the prefix it was configured or installed with"
  exit 1
fi

cmake -S "$source" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" > "$scratch/configure.log"
cmake --build "$scratch/cmake" > "$scratch/build.log"
"$scratch/cmake/consumer" | grep -q "TALVEN Driver v1.00.06.000 | port record"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
driver=$(pkg-config --variable=driver talven)
test "$(realpath "$driver")" = "$(realpath "$libdir/libtalven.so")"
test -f "$(pkg-config --variable=includedir talven-hostkit)/hostkit/host.h"
c++ -std=c++17 -o "$scratch/pc-consumer" "$source/consumer.cpp" -DDRIVER_PATH="\"$driver\"" \
    $(pkg-config --cflags --libs talven-hostkit) -Wl,-rpath,"$libdir"
"$scratch/pc-consumer" | grep -q "TALVEN Driver v1.00.06.000 | port record"
echo "installed tree, moved, usable through CMake and pkg-config"
