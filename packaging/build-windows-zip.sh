#!/usr/bin/env bash
# Builds ZarqoSDK-<version>-windows.zip: x64/ (and x86/ when the i686
# toolchain file cmake/mingw-w64-i686.cmake is there) with the DLL, its import
# library and its .def, the headers, the docs, a README for Windows users and
# the .NET binding's NuGet package when the binding is there.
#
#   bash packaging/build-windows-zip.sh [OUT_DIR]     (default build/windows-zip)
#
# The DLLs come from the cross builds build/win (x64) and build/win32 (x86),
# configured here as CI configures build/win, so a build CI made already is
# reused. Prints the zip's path; tests/windows/check_zip.py checks it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/windows-zip}" && cd "${1:-$root/build/windows-zip}" && pwd)
cd "$root"

version=$(sed -n 's/^project(ZarqoSDK VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=ZarqoSDK-$version-windows
stage=$out/stage
rm -rf "$stage" "$out/$name.zip" && mkdir -p "$stage/$name"

# arch build-dir toolchain-file
builds=("x64 build/win cmake/mingw-w64.cmake")
[ -f cmake/mingw-w64-i686.cmake ] && builds+=("x86 build/win32 cmake/mingw-w64-i686.cmake")

for entry in "${builds[@]}"; do
  read -r arch build toolchain <<<"$entry"
  cmake -S . -B "$build" -G Ninja --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DZARQO_WARNINGS_AS_ERRORS=ON -DZARQO_BUILD_TESTS=OFF -DZARQO_BUILD_BENCH=OFF \
    -DZARQO_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$build" >/dev/null
  prefix=$stage/$arch-prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  mkdir -p "$stage/$name/$arch"
  cp "$prefix/bin/ZarqoSDK.dll" "$prefix/lib/ZarqoSDK.def" "$stage/$name/$arch/"
  # One import library for MSVC (link.exe, lld-link) and mingw-w64 alike.
  cp "$prefix/lib/libZarqoSDK.dll.a" "$stage/$name/$arch/ZarqoSDK.lib"
done

mkdir -p "$stage/$name/include/zarqo" "$stage/$name/docs"
cp include/zarqo/zarqo.h include/zarqo/zarqo.hpp "$stage/$name/include/zarqo/"
cp docs/*.md "$stage/$name/docs/"
sed "s/@VERSION@/$version/g" packaging/windows/README.txt >"$stage/$name/README.txt"

# The .NET binding's NuGet package, with the DLLs of this archive, when the
# binding's assembly is built (build/dev, or ZARQO_DOTNET_BUILD).
dotnet_build=${ZARQO_DOTNET_BUILD:-build/dev/bindings/dotnet}
if [ -f bindings/dotnet/pack.cmake ] && [ -f "$dotnet_build/Zarqo.dll" ]; then
  pack=(-DASSEMBLY_DIR="$dotnet_build" -DVERSION="$version" -DOUTPUT_DIR="$stage/nuget")
  for arch in x64 x86; do
    dll=$stage/$name/$arch/ZarqoSDK.dll
    [ -f "$dll" ] && pack+=(-DWIN_${arch^^}="$dll")
  done
  linux=$(dirname "$(dirname "$dotnet_build")")/libZarqoSDK.so
  [ -f "$linux" ] && pack+=(-DLINUX_X64="$linux")
  cmake "${pack[@]}" -P bindings/dotnet/pack.cmake >/dev/null
  mkdir -p "$stage/$name/nuget"
  cp "$stage/nuget/Zarqo.$version.nupkg" "$stage/$name/nuget/"
elif [ -d bindings/dotnet ]; then
  echo "build-windows-zip: no NuGet package: $dotnet_build/Zarqo.dll is not built" >&2
fi

(cd "$stage" && zip -q -r -X "$out/$name.zip" "$name")
rm -rf "$stage"
echo "$out/$name.zip"
