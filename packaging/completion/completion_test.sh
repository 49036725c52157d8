#!/usr/bin/env bash
# Drives quorvelctl's bash completion as bash does (COMP_WORDS, COMP_CWORD,
# then the function, then COMPREPLY), on its own and under the
# bash-completion library when that is installed; checks that the zsh
# completion parses. Usage: completion_test.sh COMPLETION_DIR
set -uo pipefail
dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch engine.sh engine.json config.json helper.sock
mkdir conf.d

failures=0
# complete LINE: the words COMPREPLY holds for the command line LINE (the
# cursor at its end; a trailing blank starts a new word), sorted, one line.
complete_line() {
  local line=$1
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _quorvelctl quorvelctl "${COMP_WORDS[COMP_CWORD]}" \
    "${COMP_WORDS[COMP_CWORD - 1]}"
  local words
  words=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  words=${words%% }
  echo "${words# }"
}

# Each case: the command line | the words expected (empty: none).
cases=(
  "quorvelctl |doctor logs start status stop version"
  "quorvelctl d|doctor"
  "quorvelctl --socket helper.sock doctor --|--help --json"
  "quorvelctl st|start status stop"
  "quorvelctl --|--help --json --socket"
  "quorvelctl --json s|start status stop"
  "quorvelctl --socket he|helper.sock"
  "quorvelctl --socket helper.sock sto|stop"
  "quorvelctl start e|engine.json engine.sh"
  "quorvelctl start engine.sh co|conf.d config.json"
  "quorvelctl --socket helper.sock start engine.sh c|conf.d config.json"
  "quorvelctl start engine.sh config.json |"
  "quorvelctl start --|--help --restart"
  "quorvelctl start --restart |never on-failure"
  "quorvelctl start --restart o|on-failure"
  "quorvelctl start --restart on-failure e|engine.json engine.sh"
  "quorvelctl start --restart on-failure engine.sh config.json |"
  "quorvelctl logs -|--help --no-follow -n"
  "quorvelctl logs -n 5 --n|--no-follow"
  "quorvelctl logs -n |"
  "quorvelctl status --|--help"
)

run_cases() {
  local mode=$1 c line want got
  for c in "${cases[@]}"; do
    line=${c%%|*}
    want=${c#*|}
    got=$(complete_line "$line")
    if [ "$got" != "$want" ]; then
      echo "FAIL ($mode): '$line': want '$want', got '$got'" >&2
      failures=$((failures + 1))
    fi
  done
}

# shellcheck source=/dev/null
source "$dir/quorvelctl.bash"
run_cases plain
if [ -r /usr/share/bash-completion/bash_completion ]; then
  (
    # shellcheck source=/dev/null
    source /usr/share/bash-completion/bash_completion
    # shellcheck source=/dev/null
    source "$dir/quorvelctl.bash"
    run_cases bash-completion
    exit "$failures"
  ) || failures=$((failures + $?))
fi

if command -v zsh >/dev/null; then
  zsh -n "$dir/_quorvelctl" || {
    echo "FAIL: _quorvelctl does not parse" >&2
    failures=$((failures + 1))
  }
fi

if [ "$failures" -ne 0 ]; then
  echo "completion: $failures failed" >&2
  exit 1
fi
echo "completion: ${#cases[@]} cases pass"
