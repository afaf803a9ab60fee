#!/bin/bash
# The shards' records as one file, OUT/records.ndjson: every path once.
# Usage: sbatch --dependency=afterok:ARRAY-JOB merge.sbatch OUT
#   MODEL_INSPECT in the environment: the tool (default: model-inspect)
#SBATCH --job-name=model-inspect-merge
set -euo pipefail
out=$1
exec "${MODEL_INSPECT:-model-inspect}" --merge -o "$out/records.ndjson" "$out"/shard-*.ndjson
