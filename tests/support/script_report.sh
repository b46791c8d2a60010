# The outcome of a test script that CTest runs, written where the test
# programs write theirs. CTest counts a skipped script (SKIP_RETURN_CODE) as
# no failure and its run still passes, so a skip there would go unseen; with
# GTEST_OUTPUT=xml:DIR/ (as the test command sets it) this writes a report in
# the test programs' format into DIR, and the skip check sees the script's
# skip as it sees a skipped test case. Sourced by the scripts.
#   script_report SUITE NAME passed|failed|skipped [MESSAGE]
script_report() {
  local suite=$1 name=$2 result=$3 message=${4:-} directory file number=0 body failures=0 skipped=0
  [[ ${GTEST_OUTPUT:-} == xml:*/ ]] || return 0
  directory=${GTEST_OUTPUT#xml:}
  mkdir -p "$directory" 2> /dev/null || return 0
  message=$(printf '%s' "$message" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/"/\&quot;/g' | tr '\n' ' ')
  case $result in
    passed) body="" ;;
    failed) body="<failure message=\"$message\"/>"; failures=1 ;;
    *) body="<skipped message=\"$message\"/>"; skipped=1 ;;
  esac
  # Another run of the same script (another build's CTest) may write beside
  # this one: the name is claimed before the report is written.
  file="$directory/$name.xml"
  while ! (set -o noclobber; : > "$file") 2> /dev/null; do
    number=$((number + 1))
    [ "$number" -lt 100 ] || return 0
    file="$directory/${name}_$number.xml"
  done
  cat > "$file" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="1" failures="$failures" disabled="0" errors="0" name="$name">
  <testsuite name="$suite" tests="1" failures="$failures" disabled="0" skipped="$skipped" errors="0">
    <testcase name="$name" file="$0" status="run" result="$([ "$skipped" -eq 1 ] && echo skipped || echo completed)" classname="$suite">$body</testcase>
  </testsuite>
</testsuites>
EOF
}
