#!/bin/sh
# pip installs the package from a copy of the tree (pip writes its build
# files beside the sources) without network or build isolation, then the
# installed package reads its version through the library.
# Usage: pip_install.sh PYTHON PACKAGE_DIR LIBRARY
set -eu
python=$1 package=$2 library=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$package" "$work/source"
"$python" -m pip --version >/dev/null || { echo "pip is missing for $python (Debian python3-pip)"; exit 1; }
"$python" -m pip install --quiet --no-build-isolation --no-deps --no-index --target "$work/site" "$work/source"
version=$(cd "$work" && PYTHONPATH="$work/site" TALVEN_HOST_LIBRARY="$library" "$python" -c \
    'import talven, pathlib; assert pathlib.Path(talven.__file__).parent.parent.name == "site"; print(talven.version())')
echo "installed talven $version"
[ -n "$version" ]
