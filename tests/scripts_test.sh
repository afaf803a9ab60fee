#!/bin/sh
# The repository's scripts as users meet them.
#   setup-stdout   apt's progress goes to standard error, never to standard output
#   dask-no-tool   the Dask example says in one line what to set when there is no tool
#                  (on a PATH made here without model-inspect, whatever is installed)
#   slurm-no-tool  so does the Slurm recipe, before it submits anything
#   parallel-no-tool  so does the GNU parallel example, and a failed shard job's
#                  own words reach standard error
#   ci-changed     the CI example over a git change: only the changed model files
#                  are checked, a broken rule fails the job and is in its JUnit
#                  report, a change without one passes, as does one of no model;
#                  the change is measured from the merge base, a BASE that cannot
#                  be told fails, a changed, deleted or renamed texture or
#                  material library checks the models that read it, and no
#                  report of an earlier run is left behind
#   report-picture the README's picture of the page is made as its script
#                  says: the example collection's page, 1300 pixels wide
#   manual-built   the built manual page names the version the built tool reports,
#                  and renders without a warning
#   dask-cluster   the Dask example on a real scheduler and two workers started
#                  here (Debian's python3-distributed): its records are those
#                  of one machine's --batch run over the same collection; a
#                  file its workers cannot read fails the run, and the same
#                  command, the file back, repairs it
#   coverage-bytes the coverage check of the examples matches names that are not
#                  UTF-8 on their exact bytes, and finds a record given twice
#   manual-examples  every example of the manual page runs as written, in
#                  order, in a folder of the fixtures named as the page says
#   newcomer       a fresh clone followed as the README's first screen says:
#                  scripts/run builds, says where the program is and passes
#                  every argument; the three things to try run as written,
#                  the summary and the example collection with them;
#                  the first contacts (no argument, an option after the
#                  model); the GNU parallel example finds the clone's build
#   parallel-ssh   the GNU parallel example with --sshlogin to an ssh server
#                  started here (as root, from Debian's openssh-server): the
#                  jobs write their shards into the shared WORK, and the
#                  records are those of one machine's --batch run; where no
#                  server can start, the same command lines run locally, and
#                  the test says so; a file the jobs cannot read fails the
#                  run, a broken model does not
# Usage: scripts_test.sh CHECK SOURCE-DIR [BUILD-DIR]
set -eu
check=$1
source=$2
scratch=$(mktemp -d)
# Removes the scratch folder; a job a check stopped may still be writing in
# it for a moment (one killed over ssh ends when its connection closes), so
# a folder that is not empty yet is tried again for up to ten seconds.
remove_scratch() {
  tries=0
  until rm -rf "$scratch" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { rm -rf "$scratch"; return; }
    sleep 0.1
  done
}
trap remove_scratch EXIT

# The records of FILE, from runs with --shard K/N, without the shard member
# each must have once, sorted: to compare with one machine's run.
unsharded_sorted() {
  if LC_ALL=C grep -v -c '"shard":{"scheme":"xxh3-64","index":[0-9]*,"count":'"$2"'}' "$1" >/dev/null; then
    echo "$1: a record without its shard of $2" >&2
    exit 1
  fi
  LC_ALL=C sed 's/,"shard":{"scheme":"xxh3-64","index":[0-9]*,"count":'"$2"'}//' "$1" | sort
}

# A folder to be the whole PATH of a run that must find no model-inspect,
# in $no_tool: every program of this PATH but one of that name. A stand-in
# model-inspect is put first on PATH before, so that a tool on the caller's
# PATH, or installed on the machine, is one the test is seen to leave out.
path_without_tool() {
  mkdir -p "$scratch/planted" "$scratch/no-tool"
  printf '#!/bin/sh\necho "the planted model-inspect ran" >&2\nexit 99\n' >"$scratch/planted/model-inspect"
  chmod +x "$scratch/planted/model-inspect"
  IFS=:
  for folder in $scratch/planted:$PATH; do
    # Each name from the first folder that has it, as PATH finds it.
    ln -s "$folder"/* "$scratch/no-tool/" 2>/dev/null || :
  done
  unset IFS
  rm -f "$scratch/no-tool/model-inspect"
  if PATH="$scratch/no-tool" command -v model-inspect >/dev/null 2>&1; then
    echo "a model-inspect is still on the PATH made without one" >&2
    exit 1
  fi
  no_tool=$scratch/no-tool
}

case $check in
setup-stdout)
  # Every package missing, apt-get (and sudo) stand-ins that print progress.
  mkdir "$scratch/bin"
  printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/dpkg-query"
  printf '#!/bin/sh\necho "apt-get progress $*"\n' >"$scratch/bin/apt-get"
  printf '#!/bin/sh\nexec "$@"\n' >"$scratch/bin/sudo"
  chmod +x "$scratch/bin/"*
  PATH="$scratch/bin:$PATH" "$source/scripts/setup" build >"$scratch/out" 2>"$scratch/err"
  test ! -s "$scratch/out"
  grep -q 'apt-get progress install' "$scratch/err"
  ;;
dask-no-tool)
  mkdir -p "$scratch/repo/examples/dask"
  cp "$source/examples/dask/run" "$scratch/repo/examples/dask/"
  status=0
  path_without_tool
  env -u MODEL_INSPECT PATH="$no_tool" "$scratch/repo/examples/dask/run" >"$scratch/out" 2>"$scratch/err" ||
    status=$?
  test "$status" -eq 2
  test "$(wc -l <"$scratch/err")" -eq 1
  grep -q 'set MODEL_INSPECT to the tool' "$scratch/err"
  ;;
slurm-no-tool)
  mkdir -p "$scratch/repo/examples/slurm"
  cp "$source/examples/slurm/run" "$scratch/repo/examples/slurm/"
  status=0
  path_without_tool
  env -u MODEL_INSPECT PATH="$no_tool" "$scratch/repo/examples/slurm/run" list out 2 >"$scratch/out" 2>"$scratch/err" ||
    status=$?
  test "$status" -eq 2
  test "$(wc -l <"$scratch/err")" -eq 1
  grep -q 'set MODEL_INSPECT to the tool' "$scratch/err"
  ;;
parallel-no-tool)
  mkdir -p "$scratch/repo/examples/parallel"
  cp "$source/examples/parallel/run" "$scratch/repo/examples/parallel/"
  status=0
  path_without_tool
  env -u MODEL_INSPECT PATH="$no_tool" "$scratch/repo/examples/parallel/run" "$scratch" >"$scratch/out" 2>"$scratch/err" ||
    status=$?
  test "$status" -eq 2
  test "$(wc -l <"$scratch/err")" -eq 1
  grep -q 'set MODEL_INSPECT to the tool' "$scratch/err"
  printf '#!/bin/sh\necho "no room on the node" >&2\nexit 3\n' >"$scratch/broken"
  chmod +x "$scratch/broken"
  status=0
  MODEL_INSPECT="$scratch/broken" "$scratch/repo/examples/parallel/run" "$scratch" 1 >"$scratch/out" 2>"$scratch/err" ||
    status=$?
  test "$status" -eq 1
  grep -qx 'shard-1: no room on the node' "$scratch/err"
  ;;
ci-changed)
  build=$3
  cd "$scratch"
  git init -q -b main repo
  cd repo
  git config user.email ci@example.invalid
  git config user.name ci
  printf 'max_triangles = 20\n\n[[budget]]\nglob = "props/*"\nmax_triangles = 1\n' >model-rules.toml
  mkdir props
  printf 'v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n' >props/cup.obj
  printf 'v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n' >hall.obj  # two triangles: within 20
  git add -A
  git commit -q -m start
  export MODEL_INSPECT="$build/model-inspect"
  # A change of no model: nothing to check.
  echo notes >README.md
  "$source/examples/ci/check-changed" HEAD >"$scratch/out" 2>"$scratch/err"
  grep -q 'no model file changed since HEAD' "$scratch/out"
  # A prop of two triangles, over its budget of one; the hall, changed, within its own.
  printf 'v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n' >props/cup.obj
  printf 'v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n# moved\n' >hall.obj
  status=0
  "$source/examples/ci/check-changed" HEAD >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 1 ] || { echo "a broken rule gave status $status" >&2; cat "$scratch/err" >&2; exit 1; }
  grep -q 'breaks max_triangles: props/cup.obj' "$scratch/err"
  [ "$(grep -c '<testcase ' model-reports/models.xml)" = 2 ]  # README.md is no model
  grep -q '<failure type="RULE_BROKEN" message="max_triangles = 1 broken: 2 triangles">' model-reports/models.xml
  grep -q '"uri": "props/cup.obj",' model-reports/models.sarif
  grep -q '"uriBaseId": "%SRCROOT%"' model-reports/models.sarif
  # Mended: the job passes.
  printf 'v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n# moved\n' >props/cup.obj
  "$source/examples/ci/check-changed" HEAD >"$scratch/out" 2>"$scratch/err" || { cat "$scratch/err" >&2; exit 1; }
  [ "$(wc -l <model-reports/records.ndjson)" = 2 ]

  # The cases below, each in a fresh copy of one repository. main holds the
  # rules, a clean prop and hall, and in "set pieces" a lamp and a desk that
  # share a material library naming an oak texture, and a chair with a pine
  # texture of its own; the branch "change" leaves main, and "elsewhere"
  # shares no history with it.
  tri='v 0 0 0
v 1 0 0
v 0 1 0'
  png() {  # the header of a PNG image of $1 x $1 pixels (1 to 7): all the tool reads of it
    printf '\211PNG\r\n\032\n\000\000\000\015IHDR\000\000\000%b\000\000\000%b\010\002\000\000\000\000\000\000\000' "\\00$1" "\\00$1"
  }
  cd "$scratch"
  git init -q -b main template
  cd template
  git config user.email ci@example.invalid
  git config user.name ci
  printf 'max_triangles = 20\ntexture_power_of_two = true\ntextures_found = true\n\n[[budget]]\nglob = "props/*"\nmax_triangles = 1\n' >model-rules.toml
  mkdir props shared 'set pieces'
  printf '%s\nf 1 2 3\n' "$tri" >props/cup.obj
  printf 'v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n' >hall.obj
  printf 'mtllib lamp.mtl\n%s\nusemtl oak\nf 1 2 3\n' "$tri" >'set pieces/lamp.obj'
  printf 'mtllib lamp.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nusemtl oak\nf 1 2 3 4\n' >'set pieces/desk.obj'
  printf 'newmtl oak\nmap_Kd ../shared/oak grain.png\n' >'set pieces/lamp.mtl'
  printf 'mtllib chair.mtl\n%s\nusemtl pine\nf 1 2 3\n' "$tri" >'set pieces/chair.obj'
  printf 'newmtl pine\nmap_Kd ../shared/pine.png\n' >'set pieces/chair.mtl'
  png 4 >'shared/oak grain.png'
  png 4 >shared/pine.png
  git add -A
  git commit -q -m start
  git checkout -q --orphan elsewhere
  git commit -q -m 'another history'
  git checkout -q main
  git checkout -q -b change
  fresh_copy() {  # a copy of the repository, with an earlier run's failing reports in model-reports
    rm -rf "$scratch/row"
    cp -a "$scratch/template" "$scratch/row"
    cd "$scratch/row"
  }
  plant_stale_reports() {
    mkdir -p model-reports
    for report in models.xml models.sarif records.ndjson; do
      echo '<failure message="stale: an earlier run"/>' >"model-reports/$report"
    done
  }
  # Main gains a cup over its budget, the change leaves main there, main
  # mends the cup, and the change adds a clean saucer: against main's tip
  # the change would hold the broken cup; it only added the saucer.
  fork_before_a_mend() {
    git checkout -q main
    printf 'v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n' >props/cup.obj
    git commit -q -am 'a cup over its budget'
    git checkout -q -B change
    git checkout -q main
    printf '%s\nf 1 2 3\n# mended\n' "$tri" >props/cup.obj
    git commit -q -am 'the cup mended'
    git checkout -q change
    printf '%s\nf 1 2 3\n' "$tri" >props/saucer.obj
  }

  # A BASE that names no commit, or no commit in common with HEAD: the
  # change cannot be told, so the job fails (status 2, one line why) and
  # leaves no report, though the change adds a prop over its budget.
  while IFS='|' read -r base want; do
    fresh_copy
    printf 'v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n' >props/bowl.obj
    git add -A
    git commit -q -m 'a bowl over its budget'
    plant_stale_reports
    status=0
    "$source/examples/ci/check-changed" "$base" >"$scratch/out" 2>"$scratch/err" || status=$?
    if [ "$status" != 2 ] || [ "$(wc -l <"$scratch/err")" != 1 ] ||
      ! grep -qF "examples/ci/check-changed: $want" "$scratch/err"; then
      echo "ci-changed, BASE '$base': status $status, wanted 2 and one line with: $want" >&2
      cat "$scratch/out" "$scratch/err" >&2
      exit 1
    fi
    for report in models.xml models.sarif records.ndjson; do
      if [ -e "model-reports/$report" ]; then echo "ci-changed, BASE '$base': $report left behind" >&2; exit 1; fi
    done
  done <<'EOF'
origin/no-such-branch|BASE 'origin/no-such-branch' names no commit here
HEAD~5|BASE 'HEAD~5' names no commit here
|BASE is empty
--output=models.txt|BASE '--output=models.txt' begins with '-'
elsewhere|BASE 'elsewhere' and HEAD have no commit in common
EOF
  # A shallow clone that holds no commit of both: it says to fetch the history.
  git clone -q --depth 1 --no-single-branch "file://$scratch/row" "$scratch/shallow"
  cd "$scratch/shallow"
  status=0
  "$source/examples/ci/check-changed" origin/main >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 2 ] || { echo "ci-changed, shallow clone: status $status" >&2; cat "$scratch/err" >&2; exit 1; }
  grep -qF "BASE 'origin/main' and HEAD have no commit in common" "$scratch/err"
  grep -qF 'this clone is shallow: fetch the whole history' "$scratch/err"
  # Nor from a folder below the top, where git's names are not the tool's.
  cd "$scratch/row/set pieces"
  status=0
  "$source/examples/ci/check-changed" main >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 2 ] || { echo "ci-changed, below the top: status $status" >&2; cat "$scratch/err" >&2; exit 1; }
  grep -qF 'examples/ci/check-changed: run it from the top of the repository' "$scratch/err"

  # What a change touches, committed on "change", measured from main: the
  # models checked (the records' paths), those that break a rule (the
  # summary's lines), and the failure JUnit shows ("-": none). A texture or
  # material library reaches every model whose record lists it; no report
  # of the earlier run survives.
  while IFS='|' read -r name change want_status want_checked want_broken want_failure; do
    fresh_copy
    eval "$change"
    git add -A
    git commit -q --allow-empty -m "$name"
    plant_stale_reports
    status=0
    "$source/examples/ci/check-changed" main >"$scratch/out" 2>"$scratch/err" || status=$?
    checked=$(sed -n 's/.*"input":{"path":"\([^"]*\)".*/\1/p' model-reports/records.ndjson | sort | paste -sd, -)
    broken=$(sed -n 's/^  breaks [a-z_, ]*: //p' "$scratch/err" | sort | paste -sd, -)
    if [ "$status" != "$want_status" ] || [ "$checked" != "$want_checked" ] || [ "$broken" != "$want_broken" ]; then
      echo "ci-changed, $name: status $status, checked '$checked', broken '$broken';" \
        "wanted $want_status, '$want_checked', '$want_broken'" >&2
      cat "$scratch/out" "$scratch/err" >&2
      exit 1
    fi
    if grep -q stale model-reports/models.xml model-reports/models.sarif model-reports/records.ndjson; then
      echo "ci-changed, $name: an earlier run's report left behind" >&2
      exit 1
    fi
    if [ "$want_failure" = - ]; then
      if grep -q '<failure' model-reports/models.xml; then echo "ci-changed, $name: a failure in models.xml" >&2; exit 1; fi
    else
      grep -qF "<failure type=\"RULE_BROKEN\" message=\"$want_failure\">" model-reports/models.xml ||
        { echo "ci-changed, $name: no failure '$want_failure' in models.xml" >&2; cat model-reports/models.xml >&2; exit 1; }
    fi
    if [ -z "$want_checked" ]; then grep -q '^examples/ci/check-changed: no model file changed since main' "$scratch/out"; fi
  done <<'EOF'
texture|png 3 >'shared/oak grain.png'|1|set pieces/desk.obj,set pieces/lamp.obj|set pieces/desk.obj,set pieces/lamp.obj|texture_power_of_two broken by texture &apos;../shared/oak grain.png&apos;: 3 x 3 pixels
material library|printf 'newmtl oak\nmap_Kd ../shared/no oak.png\n' >'set pieces/lamp.mtl'|1|set pieces/desk.obj,set pieces/lamp.obj|set pieces/desk.obj,set pieces/lamp.obj|textures_found broken: texture &apos;../shared/no oak.png&apos; not found
texture deleted|git rm -q 'shared/oak grain.png'|1|set pieces/desk.obj,set pieces/lamp.obj|set pieces/desk.obj,set pieces/lamp.obj|textures_found broken: texture &apos;../shared/oak grain.png&apos; not found
texture renamed|git mv shared/pine.png shared/fir.png|1|set pieces/chair.obj|set pieces/chair.obj|textures_found broken: texture &apos;../shared/pine.png&apos; not found
merge base|fork_before_a_mend|0|props/saucer.obj||-
model alone|echo '# moved' >>'set pieces/lamp.obj'|0|set pieces/lamp.obj||-
no file a model reads|echo notes >README.md|0|||-
EOF

  # The trial's own order: a failing run, then the change undone; the
  # passing run's reports are its own, with no test case.
  fresh_copy
  printf 'v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n' >props/bowl.obj
  git add -A
  git commit -q -m 'a bowl over its budget'
  status=0
  "$source/examples/ci/check-changed" main >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 1 ] || { echo "ci-changed, the bowl over its budget: status $status" >&2; cat "$scratch/err" >&2; exit 1; }
  grep -q '<failure ' model-reports/models.xml
  git reset -q --hard main
  "$source/examples/ci/check-changed" main >"$scratch/out" 2>"$scratch/err" || { cat "$scratch/err" >&2; exit 1; }
  grep -q '<testsuites name="model-inspect" tests="0" failures="0" errors="0"' model-reports/models.xml
  if grep -q '<failure\|bowl' model-reports/models.xml model-reports/models.sarif; then
    echo "ci-changed: the failing run's report left behind" >&2
    exit 1
  fi
  [ ! -s model-reports/records.ndjson ]
  ;;
report-picture)
  build=$3
  "$source/scripts/report-picture" "$build/model-inspect" "$scratch/report.png"
  file "$scratch/report.png" | grep -q 'PNG image data, 1300 x 1400,'
  ;;
manual-built)
  build=$3
  version=$("$build/model-inspect" --version | head -n 1)  # "model-inspect 1.1.0"
  case $version in "model-inspect "?*) ;; *) echo "no version from the tool: $version" >&2; exit 1 ;; esac
  gzip -dc "$build/model-inspect.1.gz" >"$scratch/page.1"
  head -n 1 "$scratch/page.1" | grep -F -q "\"$version\"" ||
    { echo "the page's title line does not name $version: $(head -n 1 "$scratch/page.1")" >&2; exit 1; }
  ! grep -n '@[A-Z_]*@' "$scratch/page.1"
  groff -man -ww -z "$scratch/page.1" 2>"$scratch/warnings"
  if [ -s "$scratch/warnings" ]; then cat "$scratch/warnings" >&2; exit 1; fi
  ;;
dask-cluster)
  build=$3
  mkdir "$scratch/m"
  for fixture in quad.off triangle.stl shared_mesh.dae; do
    cp "$source/tests/fixtures/$fixture" "$scratch/m/"
  done
  printf 'ply\nthis is no model\n' >"$scratch/m/broken.ply"  # an import error
  cp "$source/tests/fixtures/quad.off" "$scratch/m/$(printf 'caf\351.off')"  # Latin-1, not UTF-8
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cd "$scratch"
  dask-scheduler --host 127.0.0.1 --port "$port" --no-dashboard >scheduler.log 2>&1 &
  pids=$!
  trap 'kill $pids 2>/dev/null; wait 2>/dev/null; rm -rf "$scratch"' EXIT
  for worker in 1 2; do
    dask-worker "tcp://127.0.0.1:$port" --nworkers 1 --nthreads 1 --memory-limit 2GiB --no-dashboard \
      >"worker-$worker.log" 2>&1 &
    pids="$pids $!"
  done
  MODEL_INSPECT="$build/model-inspect" "$source/examples/dask/run" m dask.ndjson --shards 3 \
    --scheduler "tcp://127.0.0.1:$port" >run.out 2>run.err || { cat run.out run.err scheduler.log >&2; exit 1; }
  # Each task's limit is its worker's memory (2 GiB, one thread).
  "$build/model-inspect" --batch --no-timing --fail-on never --max-memory 2048 --root "$scratch/m" "$scratch/m" \
    >one.ndjson 2>one.err
  unsharded_sorted dask.ndjson 3 >dask.sorted
  sort one.ndjson >one.sorted
  test "$(wc -l <one.sorted)" -eq 5
  cmp dask.sorted one.sorted
  # A file the workers cannot read (a link into a mount that is missing):
  # its task fails, and so does the run, with the file unreadable in its
  # shard's records; the mount back, the same command again repairs it.
  mkdir m2
  cp "$source/tests/fixtures/quad.off" "$source/tests/fixtures/triangle.stl" m2/
  printf 'ply\nthis is no model\n' >m2/broken.ply
  ln -s "$scratch/mount/late.off" m2/late.off
  status=0
  MODEL_INSPECT="$build/model-inspect" "$source/examples/dask/run" m2 dask2.ndjson --shards 3 \
    --scheduler "tcp://127.0.0.1:$port" >run2.out 2>run2.err || status=$?
  [ "$status" -ne 0 ] || { echo "dask-cluster: a task that could not read its file did not fail the run" >&2; exit 1; }
  grep -q '"key":"late.off".*"status":"unreadable","error":"No such file or directory"' dask2.ndjson.work/shard-*.ndjson ||
    { cat run2.err dask2.ndjson.work/shard-*.ndjson >&2; exit 1; }
  mkdir mount
  cp "$source/tests/fixtures/quad.off" mount/late.off
  MODEL_INSPECT="$build/model-inspect" "$source/examples/dask/run" m2 dask2.ndjson --shards 3 \
    --scheduler "tcp://127.0.0.1:$port" >run2.out 2>run2.err || { cat run2.out run2.err >&2; exit 1; }
  "$build/model-inspect" --batch --no-timing --fail-on never --max-memory 2048 --root "$scratch/m2" "$scratch/m2" \
    >one2.ndjson 2>one2.err
  test "$(wc -l <one2.ndjson)" -eq 4
  unsharded_sorted dask2.ndjson 3 >dask2.sorted
  sort one2.ndjson >one2.sorted
  cmp dask2.sorted one2.sorted
  ;;
newcomer)
  if ! git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    echo "skipped: $source is not a git checkout to clone" >&2
    exit 77
  fi
  git clone -q "$source" "$scratch/clone"
  cd "$scratch/clone"
  tool=$scratch/clone/build/model-inspect
  scripts/run >"$scratch/sample.out" 2>"$scratch/run.err" || { cat "$scratch/run.err" >&2; exit 1; }
  tail -n 1 "$scratch/run.err" | grep -qxF "scripts/run: the program is $tool"
  test -s assimp_log.txt
  grep -qx 'MODEL_INSPECT_TESTS:BOOL=OFF' build/CMakeCache.txt
  scripts/run --format json examples/sample.obj >"$scratch/run.json" 2>/dev/null
  python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["status"] == "ok"' "$scratch/run.json"
  PATH="$scratch/clone/build:$PATH"
  export PATH
  # The three things to try, as the README writes them, in its order: the
  # sample's summary names its two missing textures and ends in the verdict.
  rm assimp_log.txt
  model-inspect --format summary examples/sample.obj >"$scratch/summary.out"
  test ! -e assimp_log.txt
  grep -qx "  TEXTURE_FILE_MISSING (material 1): texture 'wood.png' (diffuse 0) not found" "$scratch/summary.out"
  grep -qx "  TEXTURE_FILE_MISSING (material 2): texture 'glass_mask.png' (opacity 0) not found" "$scratch/summary.out"
  test "$(tail -n 1 "$scratch/summary.out")" = "verdict: 2 warnings"
  if grep -q '[{}]' "$scratch/summary.out"; then echo "newcomer: the summary printed JSON" >&2; exit 1; fi
  model-inspect examples/sample.obj >"$scratch/text.out"
  cmp "$scratch/text.out" "$scratch/sample.out"
  test -s assimp_log.txt
  model-inspect --format json examples/sample.obj >"$scratch/record.json"
  python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["status"] == "ok"' "$scratch/record.json"
  # The example collection: four models that import, one the library
  # rejects (so status 1), each named in its README.
  status=0
  model-inspect --batch --previews pictures --html-report report.html examples/collection/ >records.ndjson \
    2>"$scratch/batch.err" || status=$?
  test "$status" -eq 1 || { cat "$scratch/batch.err" >&2; exit 1; }
  python3 - records.ndjson examples/collection/README.md <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1])]
statuses = {r["input"]["path"]: r["status"] for r in records}
expected = {"examples/collection/" + name: "ok"
            for name in ("crate.obj", "tetrahedron.off", "triangle.gltf", "missing_texture.obj")}
expected["examples/collection/broken.ply"] = "import_error"
assert statuses == expected, statuses
codes = {r["input"]["path"]: [w["code"] for w in r["warnings"]] for r in records}
assert codes["examples/collection/missing_texture.obj"] == ["TEXTURE_FILE_MISSING"], codes
assert codes["examples/collection/crate.obj"] == ["MESH_OPEN_AT_SEAMS"], codes  # an info: split at its seams
assert "examples/collection/triangle.bin" in [f["path"] for r in records for f in r["files"]]
readme = open(sys.argv[2]).read()
assert all("`%s`" % name.rsplit("/", 1)[1] in readme for name in statuses), readme
PY
  test "$(find pictures -name '*.png' | wc -l)" -eq 4
  grep -q '</html>' report.html
  # Run again as the README says: every file has its record, none is added.
  status=0
  model-inspect --batch -o records.ndjson --resume examples/collection/ 2>"$scratch/again.err" || status=$?
  test "$status" -eq 1
  test "$(wc -l <records.ndjson)" -eq 5
  grep -q '^model-inspect: 0 files' "$scratch/again.err"
  # First contacts.
  status=0
  model-inspect >/dev/null 2>"$scratch/none.err" || status=$?
  test "$status" -eq 2
  grep -qxF 'to see what is wrong with a model: model-inspect --format summary MODEL-FILE' "$scratch/none.err"
  tail -n 1 "$scratch/none.err" | grep -qxF "try 'model-inspect --help'"
  model-inspect --help | grep -qF 'model-inspect --batch -o all.ndjson --resume models'
  model-inspect examples/sample.obj --format json >"$scratch/late.out" 2>"$scratch/late.err"
  cmp "$scratch/late.out" "$scratch/sample.out"
  test "$(cat "$scratch/late.err")" = "model-inspect: ignored after the model file (options go before it): --format json"
  # The GNU parallel example, with no tool on PATH: it takes the clone's build.
  path_without_tool
  env -u MODEL_INSPECT PATH="$no_tool" examples/parallel/run examples/collection 2 parallel.ndjson >/dev/null \
    2>"$scratch/parallel.err" || { cat "$scratch/parallel.err" >&2; exit 1; }
  test "$(wc -l <parallel.ndjson)" -eq 5
  ;;
parallel-ssh)
  build=$3
  mkdir "$scratch/m"
  for name in quad.off triangle.stl triangle_normals.ply shared_mesh.dae; do
    cp "$source/tests/fixtures/$name" "$scratch/m/"
  done
  cp "$source/tests/fixtures/quad.off" "$scratch/m/$(printf 'caf\351.off')"  # Latin-1, not UTF-8
  login=:
  if [ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/sshd ]; then
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    ssh-keygen -q -t ed25519 -N '' -f "$scratch/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$scratch/user_key"
    cp "$scratch/user_key.pub" "$scratch/authorized_keys"
    cat >"$scratch/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $scratch/host_key
AuthorizedKeysFile $scratch/authorized_keys
PidFile $scratch/sshd.pid
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
EOF
    mkdir -p /run/sshd
    /usr/sbin/sshd -f "$scratch/sshd_config" -E "$scratch/sshd.log"
    trap 'kill "$(cat "$scratch/sshd.pid" 2>/dev/null)" 2>/dev/null; remove_scratch' EXIT
    ssh="ssh -i $scratch/user_key -p $port -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
    tries=0
    until $ssh root@127.0.0.1 true 2>/dev/null; do
      tries=$((tries + 1))
      [ "$tries" -lt 300 ] || { cat "$scratch/sshd.log" >&2; exit 1; }
      sleep 0.1
    done
    login="1/$ssh root@127.0.0.1"
    echo "parallel-ssh: the jobs run over ssh to 127.0.0.1:$port"
  else
    echo "parallel-ssh: no ssh server can start here (not root, or no sshd): the same command lines run locally"
  fi
  SSHLOGIN="$login" WORK="$scratch/shared" MEMORY=2048 MODEL_INSPECT="$build/model-inspect" \
    "$source/examples/parallel/run" "$scratch/m" 3 "$scratch/parallel.ndjson" >"$scratch/run.out" 2>"$scratch/run.err" ||
    { cat "$scratch/run.out" "$scratch/run.err" >&2; exit 1; }
  test "$(cat "$scratch"/shared/shard-*.ndjson | wc -l)" -eq 5
  "$build/model-inspect" --batch --no-timing --fail-on never --max-memory 2048 "$scratch/m" >"$scratch/one.ndjson" 2>/dev/null
  unsharded_sorted "$scratch/parallel.ndjson" 3 >"$scratch/parallel.sorted"
  sort "$scratch/one.ndjson" >"$scratch/one.sorted"
  cmp "$scratch/parallel.sorted" "$scratch/one.sorted"
  # A file the jobs cannot read (a link into a mount that is missing) fails
  # the run and is named; a broken model alone does not.
  printf 'ply\nthis is no model\n' >"$scratch/m/broken.ply"
  SSHLOGIN="$login" WORK="$scratch/shared" MEMORY=2048 MODEL_INSPECT="$build/model-inspect" \
    "$source/examples/parallel/run" "$scratch/m" 3 "$scratch/parallel.ndjson" >"$scratch/run.out" 2>"$scratch/run.err" ||
    { cat "$scratch/run.out" "$scratch/run.err" >&2; exit 1; }
  ln -s "$scratch/mount/late.off" "$scratch/m/late.off"
  status=0
  SSHLOGIN="$login" WORK="$scratch/shared" MEMORY=2048 MODEL_INSPECT="$build/model-inspect" \
    "$source/examples/parallel/run" "$scratch/m" 3 "$scratch/parallel.ndjson" >"$scratch/run.out" 2>"$scratch/run.err" ||
    status=$?
  test "$status" -eq 1
  grep -q "unreadable: $scratch/m/late.off" "$scratch/run.err" || { cat "$scratch/run.err" >&2; exit 1; }
  ;;
manual-examples)
  build=$3
  mkdir -p "$scratch/bin" "$scratch/work/models" "$scratch/work/downloads"
  ln -s "$build/model-inspect" "$scratch/bin/model-inspect"
  for name in quad.off triangle.stl triangle_normals.ply shared_mesh.dae; do
    cp "$source/tests/fixtures/$name" "$scratch/work/models/"
  done
  cp "$source/tests/fixtures/line_and_triangle.obj" "$scratch/work/house.obj"
  cp "$source/tests/fixtures/embedded_texture.gltf" "$scratch/work/downloads/chair.gltf"
  # Each block between .EX and .EE, as the page shows it.
  python3 - "$source/doc/model-inspect.1.in" "$scratch" <<'PY'
import re, sys
text = open(sys.argv[1]).read().split(".SH EXAMPLES", 1)[1].split(".SH ", 1)[0]
blocks = re.findall(r"\.EX\n(.*?)\.EE\n", text, re.S)
assert len(blocks) >= 6, len(blocks)
for i, block in enumerate(blocks):
    open("%s/example-%d.sh" % (sys.argv[2], i), "w").write(block.replace("\\-", "-"))
PY
  for example in "$scratch"/example-*.sh; do
    (cd "$scratch/work" && PATH="$scratch/bin:$PATH" sh -e "$example" >"$scratch/out" 2>&1) ||
      { echo "this example of the manual fails:" >&2; cat "$example" "$scratch/out" >&2; exit 1; }
  done
  test "$(wc -l <"$scratch/work/joined.ndjson")" -eq 4
  test -s "$scratch/work/report.html"
  ;;
coverage-bytes)
  build=$3
  mkdir "$scratch/m"
  cp "$source/tests/fixtures/quad.off" "$scratch/m/$(printf 'caf\351.off')"  # Latin-1, not UTF-8
  cp "$source/tests/fixtures/quad.off" "$scratch/m/plain.off"
  (cd "$scratch" && "$build/model-inspect" --batch --no-timing m >records.ndjson)
  out=$(cd "$scratch" && /usr/bin/python3 "$source/examples/check_coverage.py" records.ndjson m "$build/model-inspect")
  test "$out" = "2 records, one for each of the 2 model files"
  head -n 1 "$scratch/records.ndjson" >>"$scratch/records.ndjson"
  status=0
  (cd "$scratch" && /usr/bin/python3 "$source/examples/check_coverage.py" records.ndjson m "$build/model-inspect") \
    >"$scratch/out" || status=$?
  test "$status" -eq 1
  printf 'twice: m/caf\351.off\n' >"$scratch/expected"  # the walk's first, in byte order
  cmp "$scratch/out" "$scratch/expected"
  ;;
*)
  echo "unknown check $check" >&2
  exit 2
  ;;
esac
