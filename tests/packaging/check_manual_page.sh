#!/usr/bin/env bash
# The manual page korvex(1): it renders without a warning from groff or man,
# and it names every option that the help of korvex and of each of its
# commands lists, so that an option added to korvex without a word in the
# manual page fails here.
#   check_manual_page.sh KORVEX MANUAL-PAGE
set -uo pipefail
KORVEX=$1
PAGE=$2
# shellcheck source=../support/script_report.sh
. "$(dirname "$0")/../support/script_report.sh"
for tool in groff man; do
  if ! command -v "$tool" > /dev/null; then
    echo "manual page: $tool is missing (packages groff, man-db)" >&2
    script_report packaging manual_page skipped "$tool is missing (packages groff, man-db)"
    exit 77
  fi
done
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

warnings=$(groff -ww -man -Tutf8 -z "$PAGE" 2>&1)
[ -z "$warnings" ] && echo "ok   groff -ww renders it without warnings" || fail "groff -ww: $warnings"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$PAGE" 2>&1 > /dev/null)
[ -z "$warnings" ] && echo "ok   man --warnings renders it without warnings" || fail "man --warnings: $warnings"

# Every option word of every help text: "-v", "--server-ip", "--registry"
# (in "--registry=FILE" too), where a space, "[", "(", "," or the line's
# start stands before it.
options=$(
  for command in "" send run config demo register unregister; do
    # shellcheck disable=SC2086
    "$KORVEX" $command --help
  done | grep -oE '(^|[][ (,])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[][ (,]//' | sort -u
)
[ -n "$options" ] || fail "no option found in the help of $KORVEX"
for option in $options; do
  # In the page's source a "-" of an option is written "\-"; the option
  # must not merely be the start of a longer one there.
  escaped=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
  if grep -qP -- "${escaped}(?![A-Za-z0-9]|\\\\-)" "$PAGE"; then
    echo "ok   $option"
  else
    fail "$option is listed by korvex's help but not in $PAGE"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "manual page: $failures failures" >&2
  script_report packaging manual_page failed "$failures failures"
  exit 1
fi
script_report packaging manual_page passed
echo "manual page: all passed"
