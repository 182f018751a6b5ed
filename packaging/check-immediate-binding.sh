#!/usr/bin/env bash
# Checks that ELF files are linked with full RELRO and immediate binding
# (-z relro -z now): a GNU_RELRO segment, and BIND_NOW in FLAGS or NOW in
# FLAGS_1. A lazily bound file lets the dynamic linker save every vector
# register on the stack at a first call through the PLT, card data and key
# bytes included.
#
#   bash packaging/check-immediate-binding.sh FILE|PACKAGE.deb...
#
# A .deb is unpacked and every ELF file in it checked. Exits non-zero when a
# file fails, a file is not ELF, or a package that ships programs or the
# library holds no ELF file.
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' ')" = "7f454c46" ]; }

checked=0
check_elf() {
  local file=$1 label=$2 dynamic
  checked=$((checked + 1))
  dynamic=$(readelf -d "$file")
  if ! readelf -lW "$file" | grep -q 'GNU_RELRO'; then
    echo "check-immediate-binding: $label: no GNU_RELRO segment (link with -z relro)" >&2
    failed=1
  fi
  if ! grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*Flags:.* NOW' <<<"$dynamic"; then
    echo "check-immediate-binding: $label: bound lazily (link with -z now)" >&2
    failed=1
  fi
}

for argument in "$@"; do
  case $argument in
    *.deb)
      unpacked=$work/$(basename "$argument" .deb)
      mkdir -p "$unpacked"
      dpkg-deb -x "$argument" "$unpacked"
      found=0
      # Detached debug symbols (the -dbgsym packages) are not loaded.
      while IFS= read -r -d '' file; do
        case $file in "$unpacked"/usr/lib/debug/*) continue ;; esac
        if is_elf "$file"; then
          found=1
          check_elf "$file" "$(basename "$argument"): ${file#"$unpacked"}"
        fi
      done < <(find "$unpacked" -type f -print0)
      # The -dev package, the Python and Java bindings and the debug symbols
      # hold no ELF file that is loaded.
      case $found:$(basename "$argument") in
        0:*-dev_* | 0:python3-* | 0:lib*-java_* | 0:*-dbgsym_*) ;;
        0:*) echo "check-immediate-binding: $argument holds no ELF file" >&2; failed=1 ;;
      esac
      ;;
    *)
      if ! is_elf "$argument"; then
        echo "check-immediate-binding: $argument is not an ELF file" >&2
        failed=1
        continue
      fi
      check_elf "$argument" "$argument"
      ;;
  esac
done
[ "$failed" = 0 ] && echo "check-immediate-binding: $checked ELF files, all bound at load with full RELRO"
exit "$failed"
