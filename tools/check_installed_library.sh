#!/usr/bin/env bash
# Installs a build of mupa to a temporary prefix and builds the C example in examples/
# against the installed tree as another program would: through pkg-config with the shared
# and with the static library, and through find_package(mupa) with mupa::mupa and
# mupa::mupa_static. Runs each program (encode a tone, decode it back) and checks what
# the installed libraries export.
#     tools/check_installed_library.sh [BUILD_DIR]      (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cc=${CC:-cc}

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libmupa.a | head -n 1)")
for f in "$prefix/bin/mupa" "$prefix/include/mupa/mupa.h" "$prefix/include/mupa/mupa_decode.h" \
         "$libdir/libmupa.so" "$libdir/pkgconfig/mupa.pc" "$libdir/cmake/mupa/mupaConfig.cmake"; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
readelf -d "$libdir/libmupa.so" | grep -q 'SONAME.*libmupa\.so\.[0-9]' ||
  { echo "libmupa.so has no versioned soname"; exit 1; }
python3 tools/check_exported_names.py --shared "$libdir/libmupa.so" --static "$libdir/libmupa.a" \
  "$prefix/include/mupa/mupa.h" "$prefix/include/mupa/mupa_decode.h" | grep -v 'weak C++ runtime'

export PKG_CONFIG_PATH=$libdir/pkgconfig
echo "-- pkg-config, shared library"
"$cc" -std=c99 -Wall -Werror $(pkg-config --cflags mupa) examples/encode_decode.c \
  -o "$work/pc_shared" $(pkg-config --libs mupa) -lm
LD_LIBRARY_PATH=$libdir "$work/pc_shared" "$work/pc_shared.mp3"

echo "-- pkg-config, static library"
# -Bstatic picks libmupa.a over libmupa.so; the C++ runtime stays shared.
"$cc" -std=c99 -Wall -Werror $(pkg-config --cflags mupa) examples/encode_decode.c \
  -o "$work/pc_static" $(pkg-config --libs-only-L mupa) -Wl,-Bstatic -lmupa -Wl,-Bdynamic \
  $(pkg-config --static --libs-only-l mupa | sed 's/-lmupa\b//') -lm
if readelf -d "$work/pc_static" | grep -q 'NEEDED.*libmupa'; then
  echo "the static example needs libmupa.so"; exit 1
fi
"$work/pc_static" "$work/pc_static.mp3"

echo "-- find_package(mupa)"
cmake -S examples -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/encode_decode" "$work/cmake_shared.mp3"
"$work/cmake/encode_decode_static" "$work/cmake_static.mp3"
if command -v python3 >/dev/null && [ -f ../shared/tools/mp3check.py ]; then
  python3 ../shared/tools/mp3check.py "$work/cmake_shared.mp3" | tail -n 1
fi
echo "installed library: all checks passed"
