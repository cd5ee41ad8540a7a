#!/bin/sh
# Installs the build into a scratch prefix, then builds an embedding host
# against it twice (CMake package, pkg-config) and runs both.
set -eu
build=$1
source=$2
scratch=$(mktemp -d /tmp/talven-install-check-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
libdir=$(find "$prefix" -name libtalven.so -printf '%h\n' | head -n 1)
test -n "$libdir"

cmake -S "$source" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" > "$scratch/configure.log"
cmake --build "$scratch/cmake" > "$scratch/build.log"
"$scratch/cmake/consumer" | grep -q "TALVEN Driver v1.00.06.000 | port record"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
test "$(pkg-config --define-prefix --variable=driver talven)" = "$libdir/libtalven.so"
# --define-prefix: the paths follow where the files were installed.
c++ -std=c++17 -o "$scratch/pc-consumer" "$source/consumer.cpp" -DDRIVER_PATH="\"$libdir/libtalven.so\"" \
    $(pkg-config --define-prefix --cflags --libs talven-hostkit) -Wl,-rpath,"$libdir"
"$scratch/pc-consumer" | grep -q "TALVEN Driver v1.00.06.000 | port record"
echo "installed tree usable through CMake and pkg-config"
