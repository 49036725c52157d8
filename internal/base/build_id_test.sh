#!/usr/bin/env bash
# The build identity as cmake/build_id.cmake makes it, for sources of each
# kind: no git, a clean checkout, tracked and untracked changes, a source
# folder inside another repository, a revision given by the packager; and
# an identity that did not change leaves its file untouched, so that
# nothing is compiled again.
# Usage: build_id_test.sh CMAKE GIT SCRIPT TEMPLATE
set -euo pipefail
cmake=$1 git=$2 script=$3 template=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
g() { "$git" -C "$1" -c user.name=t -c user.email=t@t.invalid "${@:2}"; }

# id SOURCE [REVISION]: the identity made for SOURCE.
id() {
  "$cmake" -DQUIET=ON -DSOURCE_DIR="$1" -DVERSION=1.2.0 -DREVISION="${2:-}" \
    -DGIT="$git" -DTEMPLATE="$template" -DOUTPUT="$tmp/build_id.cc" \
    -P "$script"
  sed -n 's/^const char kBuild\[\] = "\(.*\)";$/\1/p' "$tmp/build_id.cc"
}
expect() {
  local what=$1 got=$2 want=$3
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: \"$got\", want \"$want\""
    failures=$((failures + 1))
  fi
}

mkdir "$tmp/plain"
echo a >"$tmp/plain/file"
expect "no git" "$(id "$tmp/plain")" 1.2.0

repo=$tmp/repo
mkdir -p "$repo/sub"
echo a >"$repo/file"
g "$repo" init -q
g "$repo" add file
g "$repo" commit -q -m one
commit=$(g "$repo" rev-parse HEAD | cut -c1-12)
expect "clean checkout" "$(id "$repo")" "1.2.0+g$commit"
echo b >"$repo/sub/untracked"
expect "untracked file" "$(id "$repo")" "1.2.0+g$commit"
expect "a folder inside another repository" "$(id "$repo/sub")" 1.2.0
echo b >"$repo/file"
expect "tracked change" "$(id "$repo")" "1.2.0+g$commit.dirty"
g "$repo" commit -q -am two
expect "the next commit" "$(id "$repo")" \
  "1.2.0+g$(g "$repo" rev-parse HEAD | cut -c1-12)"
expect "given by the packager" "$(id "$repo" deb.3)" 1.2.0+deb.3

touch -t 200101010000 "$tmp/build_id.cc"
touch "$tmp/marker"
id "$repo" deb.3 >/dev/null
if [ "$tmp/build_id.cc" -nt "$tmp/marker" ]; then
  echo "FAIL: an unchanged identity rewrote its file"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo PASS
exit "$failures"
