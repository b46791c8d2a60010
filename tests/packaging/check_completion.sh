#!/usr/bin/env bash
# The bash completion of korvex, run as bash runs it on a Tab: the commands,
# each command's options as its --help lists them, file names after an
# option that takes a FILE and for the script of `korvex run`, nothing after
# an option that takes another value.
#   check_completion.sh KORVEX COMPLETION-FILE
set -uo pipefail
KORVEX=$(realpath "$1")
COMPLETION=$(realpath "$2")
# shellcheck source=../support/script_report.sh
. "$(dirname "$0")/../support/script_report.sh"
BASH_COMPLETION=${BASH_COMPLETION:-/usr/share/bash-completion/bash_completion}
if [ ! -r "$BASH_COMPLETION" ]; then
  echo "completion: $BASH_COMPLETION is missing (package bash-completion)" >&2
  script_report packaging completion skipped "$BASH_COMPLETION is missing (package bash-completion)"
  exit 77
fi

WORK=$(mktemp -d /tmp/korvex-completion.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/bin" "$WORK/files"
ln -s "$KORVEX" "$WORK/bin/korvex"
touch "$WORK/files/report.pdf" "$WORK/files/report.txt" "$WORK/files/weekly.vbs"

# complete LINE: what a Tab at the end of LINE offers, sorted, one a line.
complete_line() {
  (
    cd "$WORK/files" || exit 1
    PATH=$WORK/bin:$PATH
    # shellcheck disable=SC1090
    . "$BASH_COMPLETION"
    . "$COMPLETION"
    local line=$1
    read -r -a COMP_WORDS <<< "$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _korvex korvex "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort -u | sed '/^$/d'
  )
}

failures=0
expect() {
  local line=$1 expected=$2 got
  got=$(complete_line "$line" | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" == "$expected" ]; then
    echo "ok   [$line] -> [$got]"
  else
    echo "FAIL [$line] -> [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
}

expect "korvex " "--help --version config demo register run send sendmail unregister"
expect "korvex re" "register"
expect "korvex send --bo" "--body --body-file"
expect "korvex send --keep" "--keep-attachments"
expect "korvex send --body-file " "report.pdf report.txt weekly.vbs"
expect "korvex send --attach rep" "report.pdf report.txt"
expect "korvex send --subject " ""
expect "korvex send --to you@example.org --ver" "--verbose"
expect "korvex sendmail --password-f" "--password-file"
expect "korvex sendmail --ca-file " "report.pdf report.txt weekly.vbs"
expect "korvex sendmail --dkim-k" "--dkim-key"
expect "korvex sendmail --dkim-key " "report.pdf report.txt weekly.vbs"
expect "korvex run --q" "--quiet"
expect "korvex run we" "weekly.vbs"
expect "korvex register --" "--help --registry"
expect "korvex unregister --registry " "report.pdf report.txt weekly.vbs"
expect "korvex config " "--help accounts check path"
expect "korvex send --auth " "LOGIN OAUTHBEARER PLAIN SCRAM-SHA-256 XOAUTH2"
expect "korvex send --auth X" "XOAUTH2"
expect "korvex send --oauth-provider " "google microsoft"
# The accounts of a configuration file, the one --config names or the default.
mkdir -p "$WORK/config/korvex"
printf 'account work\n  server a.example\naccount home : work\n' > "$WORK/config/korvex/config"
printf 'account other\n  server b.example\n' > "$WORK/other.conf"
chmod 600 "$WORK/config/korvex/config" "$WORK/other.conf"
XDG_CONFIG_HOME=$WORK/config expect "korvex send -a " "home work"
XDG_CONFIG_HOME=$WORK/config expect "korvex sendmail -t -a w" "work"
XDG_CONFIG_HOME=$WORK/config expect "korvex send --config $WORK/other.conf --account " "other"
# The values the completion offers are the ones the help names.
values_help=$("$KORVEX" send --help)
for value in SCRAM-SHA-256 PLAIN LOGIN XOAUTH2 OAUTHBEARER microsoft google; do
  if grep -qw -- "$value" <<< "$values_help"; then
    echo "ok   $value is in korvex send --help"
  else
    echo "FAIL $value is not in korvex send --help"
    failures=$((failures + 1))
  fi
done

# Every option of `korvex send --help` completes. The help is read once:
# grep -q stops reading early, and under pipefail the writer's broken pipe
# would count as no match.
send_help=$("$KORVEX" send --help)
while read -r option; do
  expect "korvex send $option" "$option"
done < <(sed -nE 's/^ {2}(-[A-Za-z0-9], )?(--[A-Za-z][A-Za-z0-9-]*).*/\2/p' <<< "$send_help" |
         while read -r option; do
           # An option that is the start of another completes to both.
           grep -qE "^ {2}(-[A-Za-z0-9], )?${option}[A-Za-z0-9-]" <<< "$send_help" || echo "$option"
         done)

if [ "$failures" -gt 0 ]; then
  echo "completion: $failures failures" >&2
  script_report packaging completion failed "$failures failures"
  exit 1
fi
script_report packaging completion passed
echo "completion: all passed"
