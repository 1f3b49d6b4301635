#!/usr/bin/env bash
# Runs the real binary's main paths under valgrind memcheck: the end-to-end tests named below (or
# those given as arguments, in unittest's dotted form) with every run of the binary wrapped in
#   valgrind --leak-check=full --error-exitcode=1 --track-origins=yes
# Fails when a test fails (an error turns the binary's exit status into 1) or when any run
# reports an error or a leak. Not part of CI: a run takes a few minutes.
#
#   scripts/valgrind.sh [test ...]
set -euo pipefail
cd "$(dirname "$0")/.."

# Tests without tight time limits (valgrind slows a run down many times); the 100 MB
# configuration is left out for the same reason.
default_tests=(
  test_run
  test_status_check.StatusCheckTest.test_200_sends_the_exact_request_and_prints_only_the_code
  test_status_check.StatusCheckTest.test_any_other_code_prints_the_code_then_the_failure_message
  test_status_check.StatusCheckTest.test_identifiers_go_into_the_query_as_they_stand_or_percent_encoded
  test_status_check.StatusCheckTest.test_redirects_are_followed_with_referer_from_plain_http
  test_status_check.StatusCheckTest.test_redirect_to_another_server
  test_status_check.StatusCheckTest.test_tenth_redirect_answer_is_the_answer
  test_status_check.StatusCheckTest.test_redirects_that_cannot_be_followed_are_no_answer
  test_status_check.StatusCheckTest.test_ipv6_loopback_server
  test_delivery.DeliveryTest.test_three_recipients_in_order_one_read_then_one_post_each
  test_delivery.DeliveryTest.test_expired_token_is_read_again_and_posted_again_after_300_ms
  test_delivery.TokenCacheTest.test_entries_that_give_no_token_post_nothing
  test_peer_faults.TokenCacheFaultTest.test_a_value_under_another_key_is_no_token
  test_peer_faults.TokenCacheRestartedTest
  test_check
  test_file_faults.NestedConfigurationTest
  test_file_faults.NotARegularFileTest
  test_file_faults.UnreadableFileTest
  test_file_faults.MalformedSettingsTest
)
tests=("$@")
if ((${#tests[@]} == 0)); then tests=("${default_tests[@]}"); fi

./scripts/install-deps.sh test valgrind
build=build-valgrind
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j 2 --target notifier >/dev/null
binary=$(realpath "$build/notifier")

# World-writable and world-readable: some tests run the binary as an unprivileged user.
scratch=$(mktemp -d /tmp/notifier-valgrind-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 1777 "$scratch/logs"
chmod 755 "$scratch"
cat >"$scratch/notifier" <<EOF
#!/bin/sh
exec valgrind --tool=memcheck --leak-check=full --error-exitcode=1 --track-origins=yes \\
  --log-file="$scratch/logs/%p.log" "$binary" "\$@"
EOF
chmod 755 "$scratch/notifier"

status=0
(cd tests/e2e && NOTIFIER_BIN="$scratch/notifier" PYTHONDONTWRITEBYTECODE=1 \
  python3 -m unittest "${tests[@]}") || status=$?

runs=0
bad=0
for log in "$scratch"/logs/*.log; do
  [[ -e $log ]] || continue
  runs=$((runs + 1))
  if ! grep -q 'ERROR SUMMARY: 0 errors' "$log" || grep -q 'definitely lost: [1-9]' "$log"; then
    bad=$((bad + 1))
    echo "--- $log" >&2
    cat "$log" >&2
  fi
done
echo "valgrind: $runs runs of the binary, $bad with errors or leaks"
if ((runs == 0 || bad > 0 || status != 0)); then exit 1; fi
