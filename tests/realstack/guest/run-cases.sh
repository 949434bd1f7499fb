#!/bin/bash
# In the guest: every real-stack case, one after the other, with their
# results as gtest XML and their log on the results share. Succeeds when the
# cases ran to their end, whatever they found: each group's own test reports
# its cases (guest_results.py).
#
#   run-cases.sh REALSTACK_TESTS [GTEST_ARGS...]
results=/run/realstack
rm -f "$results/results.xml" "$results/cases.log"
rm -rf "$results/artifacts"
mkdir -p "$results/artifacts"
"$@" --gtest_output="xml:$results/results.xml" > "$results/cases.log" 2>&1
status=$?
echo "the cases ended with $status"
tail -n 40 "$results/cases.log"
[ -s "$results/results.xml" ]
