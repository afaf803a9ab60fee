"""Inspects a collection of models with model-inspect on a Dask cluster.

inspect_collection.py TOOL FOLDER OUTPUT [--shards N] [--scheduler ADDRESS]
                      [--work DIR]

The folder's model files go into one NUL-separated list of their exact
bytes in WORK (default: OUTPUT.work beside OUTPUT); each task runs
`TOOL --batch --root FOLDER --shard K/N --files-from LIST -0
-o WORK/shard-K.ndjson --resume` (--root: each file is known by its path
below FOLDER) and returns only its count of records, so the client holds
no records however large the collection; the shard files are then merged
into OUTPUT (`TOOL --merge --expect LIST -0 --root FOLDER`: one JSON record
a file, in key order, and a merge that finds a listed file without a
record, or a record of a file not listed, fails and writes nothing). A task that is run
again (a worker lost) continues from its own output. Without --scheduler
the cluster is local (two worker processes); with one, WORK, the folder and
the tool must be where every worker sees them (shared storage).
"""
import argparse
import os
import subprocess
import sys

from dask.distributed import Client, LocalCluster


def inspect_shard(tool, root, list_path, shard, shards, output):
    run = subprocess.run(
        [tool, "--batch", "--no-timing", "--fail-on", "never", "-j", "1", "--root", root,
         "--shard", f"{shard}/{shards}", "--files-from", list_path, "-0", "-o", output, "--resume"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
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
    args = parser.parse_args()
    work = os.path.abspath(args.work or args.output + ".work")
    os.makedirs(work, exist_ok=True)
    list_path = os.path.join(work, "list")
    with open(list_path, "wb") as f:
        for path in model_files(args.tool, args.folder):
            f.write(os.path.abspath(path) + b"\0")
    shard_files = [os.path.join(work, f"shard-{k}.ndjson") for k in range(1, args.shards + 1)]
    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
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
    merged = subprocess.run(
        [args.tool, "--merge", "--expect", list_path, "-0", "--root", root, "-o", args.output] + shard_files,
        check=False)
    if merged.returncode != 0:
        sys.exit(merged.returncode)
    print(f"{sum(counts)} records from {args.shards} shards in {args.output}")


if __name__ == "__main__":
    main()
