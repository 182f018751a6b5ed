#!/usr/bin/env bash
# Installs the Debian packages that a job of this project needs, from the list
# in packaging/packages.txt: only those missing, with apt-get, through sudo
# when not run as root. Nothing missing: nothing is installed or updated.
#
#   ./setup.sh GROUP...         e.g. ./setup.sh build, ./setup.sh test, ./setup.sh all
#   ./setup.sh --list GROUP...  print the packages of the groups, one a line
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
list=$here/packaging/packages.txt

# One line per group: name, the groups it needs, what it is for, its packages
# (fields separated by "|", packages by spaces).
groups_table() {
  awk '
    function flush() { if (name != "") printf "%s|%s|%s|%s\n", name, needs, about, pkgs }
    { sub(/#.*/, "") }
    /^[[:space:]]*\[/ {
      flush()
      head = $0; sub(/^[[:space:]]*\[/, "", head)
      about = head; sub(/^[^]]*\][[:space:]]*/, "", about)
      sub(/\].*/, "", head)
      name = head; sub(/:.*/, "", name); gsub(/[[:space:]]/, "", name)
      needs = ""; if (head ~ /:/) { needs = head; sub(/^[^:]*:[[:space:]]*/, "", needs) }
      pkgs = ""; next
    }
    NF { for (i = 1; i <= NF; i++) pkgs = pkgs (pkgs == "" ? "" : " ") $i }
    END { flush() }' "$list"
}

usage() {
  echo "usage: $0 [--list] GROUP...  (groups: all $(groups_table | cut -d"|" -f1 | tr '\n' ' '))" >&2
  exit 2
}

declare -A needs_of about_of packages_of
while IFS="|" read -r name needs about pkgs; do
  needs_of[$name]=$needs about_of[$name]=$about packages_of[$name]=$pkgs
  all_groups+=("$name")
done < <(groups_table)

list_only=0
if [ "${1:-}" = "--list" ]; then list_only=1; shift; fi
[ $# -gt 0 ] || usage

# The groups asked for and, before each, the groups it needs.
chosen=()
choose() {
  local group=$1 need
  [ -n "${packages_of[$group]+set}" ] || { echo "setup: no group '$group' in $list" >&2; usage; }
  case " ${chosen[*]} " in *" $group "*) return ;; esac
  for need in ${needs_of[$group]}; do choose "$need"; done
  chosen+=("$group")
}
for group in "$@"; do
  if [ "$group" = all ]; then
    for g in "${all_groups[@]}"; do choose "$g"; done
  else
    choose "$group"
  fi
done

wanted=()
for group in "${chosen[@]}"; do
  for p in ${packages_of[$group]}; do
    case " ${wanted[*]} " in *" $p "*) ;; *) wanted+=("$p") ;; esac
  done
done
if [ $list_only -eq 1 ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

# A name counts as installed when a package of that name is, or an installed
# package provides it (npm is part of some nodejs builds, awk is mawk):
# installing the name then would replace what is there.
provided=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
  awk -F'|' '$1 == "ii " && $2 != "" {
    n = split($2, names, ",")
    for (i = 1; i <= n; i++) {
      name = names[i]; sub(/\(.*/, "", name); sub(/:.*/, "", name); gsub(/[[:space:]]/, "", name)
      printf "%s ", name
    }
  }') "
installed() {
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" = "ii " ] ||
    case $provided in *" ${1%%:*} "*) true ;; *) false ;; esac
}
missing=()
for group in "${chosen[@]}"; do
  group_missing=()
  for p in ${packages_of[$group]}; do
    case " ${missing[*]} " in *" $p "*) continue ;; esac
    installed "$p" || group_missing+=("$p")
  done
  if [ ${#group_missing[@]} -gt 0 ]; then
    echo "setup: $group (${about_of[$group]}) needs: ${group_missing[*]}"
    missing+=("${group_missing[@]}")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages for ${chosen[*]} are installed"
  exit 0
fi

# Architectures that named packages need and dpkg does not have yet.
architectures=()
for p in "${missing[@]}"; do
  case $p in
    *:*) arch=${p##*:}
         if [ "$arch" != "$(dpkg --print-architecture)" ] &&
            ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
           case " ${architectures[*]} " in *" $arch "*) ;; *) architectures+=("$arch") ;; esac
         fi ;;
  esac
done

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: not root and no sudo; as root, run:" >&2
    for arch in "${architectures[@]}"; do echo "  dpkg --add-architecture $arch" >&2; done
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
  echo "setup: installing ${#missing[@]} packages with sudo apt-get"
else
  echo "setup: installing ${#missing[@]} packages with apt-get"
fi
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)
for arch in "${architectures[@]}"; do
  "${as_root[@]}" dpkg --add-architecture "$arch"
done
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}"
