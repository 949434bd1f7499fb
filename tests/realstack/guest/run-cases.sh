#!/bin/bash
# In the guest: every real-stack case, one group after the other, each group
# as a gtest run of its own with its own XML, log and time limit, so that a
# case that crashes or hangs loses only its own group's results. Succeeds
# when every group was run to its end or to its limit, whatever the cases
# found: each group's own test reports them (guest_results.py).
#
#   run-cases.sh REALSTACK_TESTS [GTEST_ARGS...]
#
# The arguments choose the cases as they would for one run (a --gtest_filter
# is kept: each group runs exactly the cases it lists). Left in
# /run/realstack: groups/GROUP.xml, groups/GROUP.log and groups/GROUP.status
# (the run's exit status; 124 when it hit LARKSPUR_REALSTACK_GROUP_TIMEOUT
# seconds, default 900), cases.log (every group's log in turn) and
# guest-kernel.txt (the guest's uname -r).
results=/run/realstack
limit=${LARKSPUR_REALSTACK_GROUP_TIMEOUT:-900}
tests=$1
shift

rm -rf "$results/groups" "$results/artifacts"
rm -f "$results/results.xml" "$results/cases.log"
mkdir -p "$results/groups" "$results/artifacts"
uname -r > "$results/guest-kernel.txt"
echo "the guest runs Linux $(cat "$results/guest-kernel.txt")"

# The chosen cases, as "Group.Case" lines.
cases=$("$tests" "$@" --gtest_list_tests | awk '
  /^[^ ]/ { group = $1; sub(/\.$/, "", group); next }
  /^  / { print group "." $1 }')
if [ -z "$cases" ]; then
  echo "no real-stack case was chosen"
  exit 1
fi

for group in $(printf '%s\n' "$cases" | cut -d. -f1 | uniq); do
  filter=$(printf '%s\n' "$cases" | grep "^$group\." | paste -sd: -)
  log=$results/groups/$group.log
  started=$(cut -d' ' -f1 /proc/uptime)
  # The group's filter comes last: gtest takes the last one given.
  timeout --kill-after=10 "$limit" "$tests" "$@" --gtest_filter="$filter" \
    --gtest_output="xml:$results/groups/$group.xml" > "$log" 2>&1
  status=$?
  echo "$status" > "$results/groups/$group.status"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "run-cases: $group did not end within $limit s (LARKSPUR_REALSTACK_GROUP_TIMEOUT) and was stopped" >> "$log"
  fi
  cat "$log" >> "$results/cases.log"
  took=$(awk -v from="$started" '{ printf "%.0f", $1 - from }' /proc/uptime)
  echo "$group ended with $status after $took s"
  [ "$status" -eq 0 ] || tail -n 40 "$log"
done
exit 0
