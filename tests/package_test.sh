#!/bin/sh
# Package checks, run from CTest: package_test.sh CHECK BUILD-DIR SOURCE-DIR
#   deb-runs     the .deb unpacked into a scratch root runs on a fixture, and
#                holds the manual page and the bash completion
#   deb-depends  the .deb's dependencies name the import library's runtime
#   deb-lintian  lintian finds no error in the .deb (it has its copyright
#                file and its changelog, of this version)
#   manual       the manual page renders without a single warning
set -eu
check=$1 build=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

make_deb() {
  (cd "$build" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log"; exit 1; }
  ls "$scratch"/pkg/model-inspect_*_*.deb
}

case $check in
deb-runs)
  deb=$(make_deb)
  dpkg -x "$deb" "$scratch/root"
  test -f "$scratch/root/usr/share/man/man1/model-inspect.1.gz"
  test -s "$scratch/root/usr/share/doc/model-inspect/copyright"
  # The manual names the program where the package puts it.
  zcat "$scratch/root/usr/share/man/man1/model-inspect.1.gz" | grep -q '^\.I libexec/model\\-inspect/model\\-inspect\\-run$'
  test -x "$scratch/root/usr/libexec/model-inspect/model-inspect-run"
  cmp "$source/doc/model-inspect.bash-completion" "$scratch/root/usr/share/bash-completion/completions/model-inspect"
  mkdir "$scratch/work" && cd "$scratch/work"
  "$scratch/root/usr/bin/model-inspect" --version | head -n 1 | grep -qx 'model-inspect [0-9.]*'
  "$scratch/root/usr/bin/model-inspect" "$source/tests/fixtures/quad.off" >out
  cmp "$source/tests/golden/quad.off.log" assimp_log.txt
  grep -qxF -f "$source/tests/golden/quad.off.summary" out
  ;;
deb-depends)
  deb=$(make_deb)
  dpkg-deb -f "$deb" Depends | tee "$scratch/depends"
  grep -Eq '(^|, )libassimp5( |,|$)' "$scratch/depends"
  grep -Eq '(^|, )libc6( |,|$)' "$scratch/depends"
  grep -Eq '(^|, )libstdc\+\+6( |,|$)' "$scratch/depends"
  test -n "$(dpkg-deb -f "$deb" Maintainer)"
  test -n "$(dpkg-deb -f "$deb" Description)"
  ;;
deb-lintian)
  deb=$(make_deb)
  dpkg -x "$deb" "$scratch/root"
  zcat "$scratch/root/usr/share/doc/model-inspect/changelog.gz" | head -n 1 |
    grep -qF "model-inspect ($(dpkg-deb -f "$deb" Version)) "
  # Errors fail it; the warnings and notes it shows are listed in the log.
  lintian --fail-on error --tag-display-limit 0 "$deb"
  ;;
manual)
  zcat "$build/model-inspect.1.gz" | groff -ww -man -Tutf8 -P-cbou >"$scratch/page" 2>"$scratch/warnings"
  if [ -s "$scratch/warnings" ]; then cat "$scratch/warnings"; exit 1; fi
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
    grep -q "^$section\$" "$scratch/page" || { echo "missing section $section"; exit 1; }
  done
  ! grep -q '@VERSION@' "$scratch/page"
  ;;
*)
  echo "unknown check $check" >&2
  exit 2
  ;;
esac
