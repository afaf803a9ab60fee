"""Inspects a collection of models with model-inspect on a Dask cluster.

inspect_collection.py TOOL FOLDER OUTPUT [--shards N] [--scheduler ADDRESS]
                      [--work DIR] [--worker-memory MIB]

The folder's model files go into one NUL-separated list of the exact
bytes of their paths below FOLDER in WORK (default: OUTPUT.work beside
OUTPUT); each task runs `TOOL --batch --root FOLDER --shard K/N
--files-from LIST -0 -o WORK/shard-K.ndjson --resume` from / (--root:
each file is known by its path below FOLDER, and the list's paths are read
from there, so that the list holds no node's mount: a worker that mounts
the collection elsewhere needs only its own --root) and returns only its
count of records, so the client holds no records however large the
collection; the shard files are then merged into OUTPUT (`TOOL --merge
--expect LIST -0 --root FOLDER`: one JSON record a file, an ok one over
any other, else the later, in key order; a merge that finds a listed file
without a record, or a record of a file not listed, fails and writes
nothing). A task that is run
again (a worker lost) continues from its own output. Without --scheduler
the cluster is local (two worker processes); with one, WORK, the folder and
the tool must be where every worker sees them (shared storage).

Memory: a task gets its Dask worker's memory limit (dask-worker
--memory-limit; the local cluster's --worker-memory, default: the machine's
memory shared by its two workers) divided by the worker's threads, and
passes it to the tool as --max-memory, so that a file that asks for more is
memory_limit in its record, not a worker that Dask's nanny or the kernel
ends. A task whose files cannot be read (missing, no permission, a mount
gone) fails (--fail-on unreadable), and so does the run; run it again once
they can be read: each task resumes from its shard file and inspects again
what it could not read. A model that does not import is a record, not a
failure.
"""
import argparse
import os
import shutil
import subprocess
import sys

from dask.distributed import Client, LocalCluster, get_worker


def task_memory_mib():
    """The running task's part of its worker's memory limit, in MiB; None when the worker has no limit."""
    worker = get_worker()
    limit = worker.memory_manager.memory_limit
    if not limit:
        return None
    return max(1, int(limit) // max(1, worker.state.nthreads) >> 20)


def inspect_shard(tool, root, list_path, shard, shards, output):
    memory = task_memory_mib()
    limit = ["--max-memory", str(memory)] if memory else []
    # Run from /, outside the collection: a run started in it would read
    # the list's paths from there (as lists written for the working folder
    # are read), not from the root.
    run = subprocess.run(
        [tool, "--batch", "--no-timing", "--fail-on", "unreadable", "-j", "1", *limit, "--root", root,
         "--shard", f"{shard}/{shards}", "--files-from", list_path, "-0", "-o", output, "--resume"],
        cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    if run.returncode != 0:
        raise RuntimeError(f"shard {shard}: {run.stderr.decode(errors='replace')}")
    with open(output, "rb") as f:
        return sum(1 for _ in f)


def model_files(tool, folder):
    listed = subprocess.run([tool, "--list-formats"], capture_output=True, check=True, text=True)
    extensions = tuple(b"." + extension.encode() for extension in listed.stdout.split())
    for where, folders, files in os.walk(os.fsencode(folder)):
        folders.sort()
        for name in sorted(files):
            if name.lower().endswith(extensions):
                yield os.path.join(where, name)


def main():
    parser = argparse.ArgumentParser(description="model-inspect over a Dask cluster")
    parser.add_argument("tool")
    parser.add_argument("folder")
    parser.add_argument("output")
    parser.add_argument("--shards", type=int, default=4)
    parser.add_argument("--scheduler", help="a running scheduler's address; default: a local cluster")
    parser.add_argument("--work", help="the list and the shard files, on storage every worker sees")
    parser.add_argument("--worker-memory", type=int,
                        help="the local cluster's memory limit a worker, in MiB (default: the machine's, shared)")
    args = parser.parse_args()
    # The tasks run from /: the tool by its absolute path.
    found = shutil.which(args.tool)
    args.tool = os.path.abspath(found) if found else args.tool
    work = os.path.abspath(args.work or args.output + ".work")
    os.makedirs(work, exist_ok=True)
    list_path = os.path.join(work, "list")
    with open(list_path, "wb") as f:
        folder = os.fsencode(os.path.abspath(args.folder))
        for path in model_files(args.tool, args.folder):
            f.write(os.path.relpath(os.path.abspath(path), folder) + b"\0")
    shard_files = [os.path.join(work, f"shard-{k}.ndjson") for k in range(1, args.shards + 1)]
    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        memory = f"{args.worker_memory}MiB" if args.worker_memory else "auto"
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                               memory_limit=memory)
        client = Client(cluster)
    try:
        root = os.path.abspath(args.folder)
        futures = [client.submit(inspect_shard, args.tool, root, list_path, k, args.shards, shard_files[k - 1],
                                 pure=False)
                   for k in range(1, args.shards + 1)]
        counts = client.gather(futures)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    # A task run again appends a new record of each file it could not read
    # before: the merge keeps one record a file.
    merged = subprocess.run(
        [args.tool, "--merge", "--expect", list_path, "-0", "--root", root, "-o", args.output] + shard_files,
        check=False)
    if merged.returncode != 0:
        sys.exit(merged.returncode)
    print(f"{sum(counts)} records from {args.shards} shards in {args.output}")


if __name__ == "__main__":
    main()
