#!/usr/bin/env bash
# Checks a man page against its program: every long option `PROGRAM --help` names is in the
# page and every one the page names (outside its EXAMPLES, which may show other programs) is
# in the help, and the page renders without warnings.
#   check_man_page.sh PROGRAM PAGE
set -euo pipefail
program=$1 page=$2

options() { grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
help=$("$program" --help | options)
man=$(awk '/^\.SH/ { skip = ($2 == "EXAMPLES") } !skip' "$page" | sed 's/\\-/-/g' | options)
status=0
if ! diff <(echo "$help") <(echo "$man") >/dev/null; then
  echo "options only in --help: $(comm -23 <(echo "$help") <(echo "$man") | tr '\n' ' ')"
  echo "options only in $page: $(comm -13 <(echo "$help") <(echo "$man") | tr '\n' ' ')"
  status=1
fi
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$page renders with warnings:"
  echo "$warnings"
  status=1
fi
exit $status
