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
# A file the task cannot read (missing, no permission, an I/O error, the
# node's mount of the collection gone) fails the task (--fail-on
# unreadable), while a model that does not import is a record, not a
# failure; submitting again with the same LIST and OUT inspects those files
# again (--resume takes no unreadable record for done).
# Memory: each task asks for 2 GiB a CPU (--mem-per-cpu below; sbatch's
# --mem-per-cpu or --mem, or SBATCH_MEM_PER_CPU in its environment, give
# another budget), and its -j workers (one a CPU of --cpus-per-task) each
# get the task's budget divided by their number as --max-memory, so that a
# file that asks for more is memory_limit in its record instead of a task
# the node's OOM killer ends.
# Usage: sbatch --array=1-N[%M] inspect.sbatch LIST OUT [TOOL-OPTION...]
#   MODEL_INSPECT in the environment: the tool (default: model-inspect)
#SBATCH --job-name=model-inspect
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --mem-per-cpu=2G
set -euo pipefail
list=$1
out=$2
shift 2
shards=$SLURM_ARRAY_TASK_COUNT
shard=$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN + 1))
workers=${SLURM_CPUS_PER_TASK:-1}
# Slurm gives the budget in MiB, a CPU or the whole task's (0: all the node's).
limit=()
if [ -n "${SLURM_MEM_PER_CPU:-}" ]; then
  limit=(--max-memory "$SLURM_MEM_PER_CPU")
elif [ "${SLURM_MEM_PER_NODE:-0}" -gt 0 ]; then
  limit=(--max-memory "$((SLURM_MEM_PER_NODE / workers))")
fi
exec "${MODEL_INSPECT:-model-inspect}" --batch --fail-on unreadable -j "$workers" "${limit[@]}" \
  --shard "$shard/$shards" --files-from "$list" -0 -o "$out/shard-$shard.ndjson" --resume "$@"
