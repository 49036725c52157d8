#!/usr/bin/env bash
# The example's command line: each one that is not "[SOCKET]" gets the
# usage line and exit status 2 at once, and is never taken for a socket
# path (which would wait for a helper there for ever).
# Usage: follow_usage_test.sh FOLLOW
set -uo pipefail
follow=$1
failures=0
# args: the command lines, one a row, words split on blanks.
while read -r args; do
  read -ra words <<<"$args"
  out=$(timeout 10 "$follow" "${words[@]}" 2>&1 </dev/null)
  rc=$?
  if [ "$rc" != 2 ] || [ "$out" != "usage: $follow [SOCKET]" ]; then
    echo "FAIL: follow $args: exit $rc, said: $out"
    failures=$((failures + 1))
  fi
done <<'CASES'
--help
-h
--socket
-
/tmp/one.sock /tmp/two.sock
CASES
[ "$failures" = 0 ] && echo "follow_usage_test: ok"
exit $((failures > 0))
