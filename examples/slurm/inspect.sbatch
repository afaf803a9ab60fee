#!/bin/bash
# One shard of a collection for each task of a Slurm job array: the task
# inspects the files of LIST (NUL-separated paths, on storage every node
# sees: absolute, or relative to the folder a --root among the
# TOOL-OPTIONs names) in its shard and appends their records to
# OUT/shard-K.ndjson. Its records say the shard (input.shard); a resumed
# task refuses records split into another count. A
# task that is stopped and requeued continues from its own output
# (--resume), and while a stopped run still holds that output a second one
# refuses it instead of writing its records twice.
# Usage: sbatch --array=1-N[%M] inspect.sbatch LIST OUT [TOOL-OPTION...]
#   MODEL_INSPECT in the environment: the tool (default: model-inspect)
#SBATCH --job-name=model-inspect
#SBATCH --requeue
#SBATCH --open-mode=append
set -euo pipefail
list=$1
out=$2
shift 2
shards=$SLURM_ARRAY_TASK_COUNT
shard=$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN + 1))
# --fail-on never: a model that does not import is a record, not a failed task.
exec "${MODEL_INSPECT:-model-inspect}" --batch --fail-on never -j "${SLURM_CPUS_PER_TASK:-1}" \
  --shard "$shard/$shards" --files-from "$list" -0 -o "$out/shard-$shard.ndjson" --resume "$@"
