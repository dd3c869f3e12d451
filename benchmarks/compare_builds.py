"""Two installed builds of native_kestrine timed in one sitting, for instance the
source build against the wheel: each interpreter runs benchmarks/run.py's
worker on the same scenes, the builds take turns round after round (a
neighbour's burst on a shared machine then slows both rather than one), and
each keeps its best time. Prints per-element times and the ratio of the second
build to the first. Nothing here asserts anything about time.

    python benchmarks/compare_builds.py PYTHON_A PYTHON_B [--tasks ...] [--sizes ...] [--rounds N]
"""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
from pathlib import Path

RUN = Path(__file__).resolve().with_name("run.py")
sys.path.insert(0, str(RUN.parents[1]))

from benchmarks.run import TASKS, parse_sizes, parse_tasks  # noqa: E402


def measure(python: str, task: str, size: int, repeats: int) -> dict:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    out = subprocess.run([python, str(RUN), "--worker", task, str(size), "--repeats", str(repeats),
                          "--no-baselines"], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"error: {python} failed on {task} {size}: {out.stderr.strip().splitlines()[-1:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def module_of(python: str) -> str:
    return subprocess.run([python, "-c", "import native_kestrine as m; print(m.__file__)"],
                          capture_output=True, text=True, check=True, cwd="/").stdout.strip()


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="benchmarks/compare_builds.py", description=__doc__.split("\n\n")[0])
    p.add_argument("python_a", help="interpreter with the first build (the reference of the ratios)")
    p.add_argument("python_b", help="interpreter with the second build")
    p.add_argument("--tasks", type=parse_tasks, default=list(TASKS))
    p.add_argument("--sizes", type=parse_sizes, default=[10_000, 100_000])
    p.add_argument("--rounds", type=int, default=3, help="turns each build takes (default 3)")
    p.add_argument("--repeats", type=int, default=3, help="run.py's repeats per worker (default 3)")
    args = p.parse_args(argv)

    # Absolute but not resolved: a venv's python is a link, and only the link
    # finds the venv's packages.
    builds = {"a": os.path.abspath(args.python_a), "b": os.path.abspath(args.python_b)}
    for label, python in builds.items():
        print(f"{label}: {module_of(python)}")
    columns = ("seconds", "seconds_w2", "seconds_w-1")
    best: dict[tuple, float] = {}
    for round_ in range(args.rounds):
        for task in args.tasks:
            for size in args.sizes:
                # The order turns each round, so neither build always runs first.
                for label in (("a", "b") if round_ % 2 == 0 else ("b", "a")):
                    r = measure(builds[label], task, size, args.repeats)
                    for column in columns:
                        if column in r:
                            key = (label, task, size, column)
                            best[key] = min(best.get(key, math.inf), r[column] / r["elements"] * 1e9)
    print(f"best of {args.rounds} rounds, ns per element; b/a > 1 means b is slower")
    print(f"{'task':<12}{'size':>9}{'workers':>9}{'a ns/el':>10}{'b ns/el':>10}{'b/a':>8}")
    ratios = []
    for task in args.tasks:
        for size in args.sizes:
            for column, workers in zip(columns, ("1", "2", "-1")):
                a, b = best.get(("a", task, size, column)), best.get(("b", task, size, column))
                if a is None or b is None:
                    continue
                ratios.append(b / a)
                print(f"{task:<12}{size:>9.0e}{workers:>9}{a:>10.1f}{b:>10.1f}{b / a:>8.3f}")
    if ratios:
        print(f"geometric mean of b/a: {math.exp(sum(map(math.log, ratios)) / len(ratios)):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
