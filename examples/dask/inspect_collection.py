"""Inspects a collection of models with model-inspect on a Dask cluster.

inspect_collection.py TOOL FOLDER OUTPUT

The folder's model files go into one list; each task runs
`TOOL --batch --shard K/N --files-from LIST` and returns its records, which
are gathered, in shard order, into OUTPUT (one JSON record a line). The
cluster here is local (two worker processes); point Client at a scheduler
to use a real one, with the list and the models on shared storage.
"""
import os
import subprocess
import sys
import tempfile

from dask.distributed import Client, LocalCluster

SHARDS = 4


def inspect_shard(tool, list_path, shard, shards):
    run = subprocess.run(
        [tool, "--batch", "--no-timing", "--fail-on", "never", "-j", "1",
         "--shard", f"{shard}/{shards}", "--files-from", list_path],
        capture_output=True, check=False)
    if run.returncode != 0:
        raise RuntimeError(f"shard {shard}: {run.stderr.decode(errors='replace')}")
    return run.stdout


def model_files(tool, folder):
    listed = subprocess.run([tool, "--list-formats"], capture_output=True, check=True, text=True)
    extensions = tuple("." + extension for extension in listed.stdout.split())
    for where, _folders, files in sorted(os.walk(folder)):
        for name in sorted(files):
            if name.lower().endswith(extensions):
                yield os.path.join(where, name)


def main():
    tool, folder, output = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as scratch:
        list_path = os.path.join(scratch, "list")
        with open(list_path, "w", encoding="utf-8") as f:
            f.writelines(path + "\n" for path in model_files(tool, folder))
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            futures = [client.submit(inspect_shard, tool, list_path, k, SHARDS, pure=False)
                       for k in range(1, SHARDS + 1)]
            results = client.gather(futures)
    with open(output, "wb") as f:
        for records in results:
            f.write(records)


if __name__ == "__main__":
    main()
