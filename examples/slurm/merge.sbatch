#!/bin/bash
# The shards' records as one file, OUT/records.ndjson: every path once, and
# every file of LIST (NUL-separated, as the tasks read it) there once: a
# merge that finds a listed file without a record, a record of a file not
# listed or records that are not comparable fails and writes nothing. The
# files are keyed as the tasks keyed them: with the --root among the
# TOOL-OPTIONs, if any (the others are the tasks').
# Usage: sbatch --dependency=afterok:ARRAY-JOB merge.sbatch OUT LIST [TOOL-OPTION...]
#   MODEL_INSPECT in the environment: the tool (default: model-inspect)
#SBATCH --job-name=model-inspect-merge
set -euo pipefail
out=$1
list=$2
shift 2
root=()
while [ $# -gt 0 ]; do
  case $1 in
    --root) root=(--root "${2:-}"); shift $(($# < 2 ? 1 : 2)) ;;
    --root=*) root=("$1"); shift ;;
    *) shift ;;
  esac
done
exec "${MODEL_INSPECT:-model-inspect}" --merge --expect "$list" -0 "${root[@]}" -o "$out/records.ndjson" \
  "$out"/shard-*.ndjson
