#!/bin/bash
# The manual pages render without a warning from man/groff, carry the tools'
# version, and name every subcommand and option each tool's --help lists
# and every control command zarqo-sim's help lists: a page that falls behind
# its tool fails here. The C interface's section 3 pages follow the header.
#   man_pages_test.sh MAN_DIR ZARQO ZARQO_SIM ZARQO_KEYTOOL
set -u
man_dir=$1 zarqo=$2 sim=$3 keytool=$4
failures=0
tmp_err=$(mktemp)
trap 'rm -f "$tmp_err"' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

render() {  # the page as plain text; warnings on stderr
  LC_ALL=C.UTF-8 MANWIDTH=200 MAN_KEEP_FORMATTING= man --warnings -E UTF-8 -l "$1" | col -b
}

# Every word of `names` must be in the rendered page.
expect_in() {
  local page=$1 text=$2 name
  shift 2
  for name in "$@"; do
    grep -qF -- "$name" <<<"$text" || fail "$(basename "$page") does not mention $name"
  done
}

# Long options a --help text lists (CLI11's and the simulator's usage alike).
options_of() { grep -oE -- '--[a-z][a-z0-9-]+' | sort -u; }
# Subcommand names in a CLI11 help text.
subcommands_of() { sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }'; }

declare -A text
for tool in zarqo zarqo-sim zarqo-keytool; do
  page=$man_dir/$tool.1
  warnings=$(render "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$tool.1 renders with warnings: $warnings"
  text[$tool]=$(render "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" <<<"${text[$tool]}" || fail "$tool.1 has no $section section"
  done
done

version=$("$zarqo" --version | awk '{ print $2 }')
for tool in zarqo zarqo-sim zarqo-keytool; do
  grep -q "^\.TH .*\"ZarqoSDK $version\"" "$man_dir/$tool.1" || fail "$tool.1 is not of version $version"
done
[ "$("$sim" --version)" = "zarqo-sim $version" ] || fail "zarqo-sim --version"
[ "$("$keytool" --version)" = "zarqo-keytool $version" ] || fail "zarqo-keytool --version"

# zarqo: every subcommand, nested ones as "GROUP NAME", and every option.
help=$("$zarqo" --help)
expect_in zarqo.1 "${text[zarqo]}" $(options_of <<<"$help" | grep -v -- --help)
for command in $(subcommands_of <<<"$help"); do
  sub=$("$zarqo" "$command" --help)
  nested=$(subcommands_of <<<"$sub")
  if [ -z "$nested" ]; then
    expect_in zarqo.1 "${text[zarqo]}" "$command"
    expect_in zarqo.1 "${text[zarqo]}" $(options_of <<<"$sub" | grep -v -- --help)
  fi
  for name in $nested; do
    expect_in zarqo.1 "${text[zarqo]}" "$command $name"
    expect_in zarqo.1 "${text[zarqo]}" \
      $("$zarqo" "$command" "$name" --help | options_of | grep -v -- --help)
  done
done

# zarqo-sim: its options and its control commands.
expect_in zarqo-sim.1 "${text[zarqo-sim]}" $("$sim" --help | options_of)
controls=$(printf 'help\nquit\n' | "$sim" --serial | awk '/^  [a-z]/ { print $1 }')
[ -n "$controls" ] || fail "zarqo-sim's help listed no commands"
expect_in zarqo-sim.1 "${text[zarqo-sim]}" $controls

# zarqo-keytool: its commands.
expect_in zarqo-keytool.1 "${text[zarqo-keytool]}" \
  $("$keytool" --help | awk '/^  [a-z]/ { print $1 }') --version --help

# Section 3, the C interface: the pages are what tools/man/c_pages.py makes
# of the header now, and `man 3 NAME` shows each of its 40 functions, with
# its prototype, without a warning.
header=$man_dir/../../include/zarqo/zarqo.h
/usr/bin/python3 "$man_dir/c_pages.py" "$header" "$man_dir/man3" --check ||
  fail "the section 3 pages are not what the header gives"
functions=$(grep -oE 'ZARQO_CALL Zarqo_[A-Za-z0-9_]+\(' "$header" | sed 's/ZARQO_CALL //; s/($//')
[ "$(wc -w <<<"$functions")" -eq 40 ] || fail "the header has not 40 functions: $functions"
for name in ZarqoSDK $functions; do
  shown=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -E UTF-8 -M "$man_dir" 3 "$name" 2>"$tmp_err" | col -b)
  warnings=$(cat "$tmp_err")
  [ -z "$warnings" ] || fail "man 3 $name renders with warnings: $warnings"
  if [ "$name" = ZarqoSDK ]; then
    grep -q '^SYNOPSIS$' <<<"$shown" || fail "man 3 ZarqoSDK shows no page"
  else
    grep -qF "int $name(" <<<"$shown" || fail "man 3 $name does not show its prototype"
  fi
done

[ "$failures" -eq 0 ] && echo "man pages: all pass"
exit $((failures > 0))
