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

# Hosts get the host interface's own headers, which C compiles alone, and
# none of the driver's private ones.
include=$prefix/include
for private in port/port_record.h platform/platform.h platform/lock_storage.h protocol/unit_address.h \
               protocol/unit_entry.h framework/driver_request.h framework/driver_info.h host/host_services.h; do
  if [ -e "$include/talven/$private" ]; then
    echo "the driver's private header $private is installed"
    exit 1
  fi
done
printf '#include <talven/host_blocks.h>\n#include <talven/host_request.h>\nint main(void) { OpenPortBlock b; return (int)sizeof b + TALVEN_PORT_RECORD_BYTES; }\n' \
  > "$scratch/c-host.c"
cc -std=c99 -Wall -Wextra -Werror -I"$include" -c "$scratch/c-host.c" -o "$scratch/c-host.o"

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
