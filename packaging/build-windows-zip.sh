#!/usr/bin/env bash
# Builds ZarqoSDK-<version>-windows.zip: x64/ (and x86/ when the i686
# toolchain file cmake/mingw-w64-i686.cmake is there) with the DLL, its import
# library and its .def, and the same three of its companion ZarqoDiagnose
# (which tells why an open failed), the headers, an example program, the docs
# a Windows user needs, a README for Windows users, the .NET binding's NuGet
# package when the binding is there and the Java binding's jar when a JDK is.
#
#   bash packaging/build-windows-zip.sh [OUT_DIR]     (default build/windows-zip)
#
# The DLLs come from the cross builds build/win (x64) and build/win32 (x86),
# the NuGet package's Linux library and assembly from the release build
# build/release (cmake --preset release: COM port n is /dev/zarqo/COMn), all
# configured here as CI configures them, so a build CI made already is
# reused. The import libraries are made with llvm-dlltool (Debian: llvm-14),
# in the format lib.exe writes, which Visual C++ links with /SAFESEH (the
# 32-bit default) and mingw-w64 links as well. Prints the zip's path;
# tests/windows/check_zip.py checks it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/windows-zip}" && cd "${1:-$root/build/windows-zip}" && pwd)
cd "$root"

version=$(sed -n 's/^project(ZarqoSDK VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=ZarqoSDK-$version-windows
stage=$out/stage
rm -rf "$stage" "$out/$name.zip" && mkdir -p "$stage/$name"

# Each long step says what it does on stderr and keeps its output in a log
# beside the zip, shown in part when the step fails; stdout keeps only the
# zip's path.
log=$out/build.txt
: >"$log"
step() {
  local what=$1
  shift
  echo "build-windows-zip: $what" >&2
  echo "== $what: $*" >>"$log"
  "$@" >>"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    echo "build-windows-zip: failed: $what; the whole log: $log" >&2
    exit 1
  }
}
echo "build-windows-zip: building in build/win and build/win32 (log: $log)" >&2

dlltool=$(command -v llvm-dlltool llvm-dlltool-14 /usr/lib/llvm-14/bin/llvm-dlltool 2>/dev/null | head -n 1) ||
  true
if [ -z "$dlltool" ]; then
  echo "build-windows-zip: llvm-dlltool is missing (./setup.sh windows32: Debian's llvm-14)" >&2
  exit 1
fi

# arch build-dir toolchain-file
builds=("x64 build/win cmake/mingw-w64.cmake")
[ -f cmake/mingw-w64-i686.cmake ] && builds+=("x86 build/win32 cmake/mingw-w64-i686.cmake")

for entry in "${builds[@]}"; do
  read -r arch build toolchain <<<"$entry"
  step "$arch: configuring $build" cmake -S . -B "$build" -G Ninja --no-warn-unused-cli \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZARQO_WARNINGS_AS_ERRORS=ON -DZARQO_BUILD_TESTS=OFF \
    -DZARQO_BUILD_BENCH=OFF -DZARQO_BUILD_TOOLS=OFF
  step "$arch: building the DLL in $build" cmake --build "$build"
  prefix=$stage/$arch-prefix
  step "$arch: installing into the stage" cmake --install "$build" --prefix "$prefix"
  mkdir -p "$stage/$name/$arch"
  cp "$prefix/bin/ZarqoSDK.dll" "$prefix/lib/ZarqoSDK.def" "$prefix/bin/ZarqoDiagnose.dll" \
    "$prefix/lib/ZarqoDiagnose.def" "$stage/$name/$arch/"
  # One import library for MSVC (link.exe, lld-link) and mingw-w64 alike,
  # named by the DLL only. The x86 .def has the decorated names
  # (Zarqo_Open@8) and -k maps them to the undecorated exports.
  case $arch in
    x64) machine=(-m i386:x86-64) ;;
    x86) machine=(-m i386 -k) ;;
  esac
  # ZarqoDiagnose's one function uses the C convention on x86 too: its name
  # is undecorated, and -k has nothing to take off.
  (cd "$stage/$name/$arch" &&
    "$dlltool" "${machine[@]}" -d ZarqoSDK.def -D ZarqoSDK.dll -l ZarqoSDK.lib &&
    "$dlltool" "${machine[0]}" "${machine[1]}" -d ZarqoDiagnose.def -D ZarqoDiagnose.dll -l ZarqoDiagnose.lib)
done

mkdir -p "$stage/$name/include/zarqo" "$stage/$name/docs" "$stage/$name/example"
cp include/zarqo/zarqo.h include/zarqo/zarqo.hpp include/zarqo/zarqo_diagnose.h "$stage/$name/include/zarqo/"
cp packaging/windows/example/read_card.c "$stage/$name/example/"
# The docs of using the library, without the sections on building and
# testing the SDK itself (those name its build folders).
python3 packaging/windows/user_docs.py "$stage/$name/docs" \
  docs/windows.md docs/dotnet.md docs/java.md docs/cpp.md docs/hid.md docs/reliability.md \
  docs/disconnects.md
sed "s/@VERSION@/$version/g" packaging/windows/README.txt >"$stage/$name/README.txt"

# The .NET binding's NuGet package, with the DLLs of this archive and the
# release build's assembly and Linux library, when mono is there to build
# the assembly.
if [ -f bindings/dotnet/pack.cmake ] && command -v mcs >/dev/null; then
  release=build/release
  step "NuGet: configuring $release" cmake --preset release
  step "NuGet: building the library and the .NET assembly in $release" \
    cmake --build "$release" --target ZarqoSDK ZarqoDiagnose zarqo_dotnet
  [ -f "$release/bindings/dotnet/Zarqo.dll" ] ||
    { echo "build-windows-zip: the release build made no Zarqo.dll" >&2; exit 1; }
  pack=(-DASSEMBLY_DIR="$release/bindings/dotnet" -DVERSION="$version" -DOUTPUT_DIR="$stage/nuget"
        -DLINUX_X64="$root/$release/libZarqoSDK.so" -DRELEASE=ON)
  for arch in x64 x86; do
    dll=$stage/$name/$arch/ZarqoSDK.dll
    [ -f "$dll" ] && pack+=(-DWIN_${arch^^}="$dll")
  done
  step "NuGet: packing Zarqo.$version.nupkg" cmake "${pack[@]}" -P bindings/dotnet/pack.cmake
  mkdir -p "$stage/$name/nuget"
  cp "$stage/nuget/Zarqo.$version.nupkg" "$stage/$name/nuget/"
elif [ -d bindings/dotnet ]; then
  echo "build-windows-zip: no NuGet package: mono's mcs is not installed (./setup.sh dotnet)" >&2
fi

# The Java binding's jar and its pom from the release build, when a JDK and
# JNA are there to build them; JNA itself comes from the user's build tool.
if [ -f bindings/java/CMakeLists.txt ] && command -v javac >/dev/null && [ -f /usr/share/java/jna.jar ]; then
  release=build/release
  step "Java: configuring $release" cmake --preset release
  step "Java: building the jar in $release" cmake --build "$release" --target zarqo_java
  mkdir -p "$stage/$name/java"
  cp "$release/bindings/java/zarqo-$version.jar" "$release/bindings/java/zarqo-$version.pom" "$stage/$name/java/"
elif [ -d bindings/java ]; then
  echo "build-windows-zip: no Java jar: a JDK or JNA is not installed (./setup.sh java)" >&2
fi

echo "build-windows-zip: zipping $name" >&2
(cd "$stage" && zip -q -r -X "$out/$name.zip" "$name")
rm -rf "$stage"
echo "$out/$name.zip"
