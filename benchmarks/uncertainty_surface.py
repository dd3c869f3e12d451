"""Monte Carlo check of compute_surface_deformation's first-order standard deviations.

The cylinder patch of benchmarks/run.py (stretched, moved and slightly perturbed) with
its per-point covariances: the points are drawn again and again from those covariances,
every draw's strain measures are computed, and the spread of each measure of each face
over the draws is compared with the standard deviation predicted from one call with
point_covariance. Prints, per measure, the ratio predicted / observed over the faces
and the share of faces within [0.9, 1.1]. Nothing is asserted.

    python benchmarks/uncertainty_surface.py [--faces 20000] [--draws 1000] [--seed 1]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402

from benchmarks.run import deformation_covariance, deformation_data  # noqa: E402

MEASURES = ["J", "Emgn", "emgn", "Epc1", "Epc2", "epc1", "epc2", "EShearMax", "eShearMax", "Eeq",
            "eeq", "Area", "Lambda1", "Lambda2"]
# The measures held to "within [0.9, 1.1] for at least 95 % of the faces".
NAMED = ["J", "Epc1", "Epc2", "epc1", "epc2", "EShearMax", "Eeq", "Lambda1", "Lambda2"]


def main(argv=None) -> int:
    import native_kestrine as nk

    p = argparse.ArgumentParser(prog="benchmarks/uncertainty_surface.py",
                                description=__doc__.split("\n\n")[0])
    p.add_argument("--faces", type=int, default=20_000, help="faces of the patch (default 20000)")
    p.add_argument("--draws", type=int, default=1000, help="Monte Carlo draws (default 1000)")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args(argv)

    kwargs, M, _ = deformation_data(args.faces)
    covariance = deformation_covariance(kwargs)["point_covariance"]
    start = time.perf_counter()
    predicted = nk.compute_surface_deformation(**kwargs, point_covariance=covariance)
    seconds = time.perf_counter() - start
    faces, pr, pd = kwargs["faces"], kwargs["points_ref"], kwargs["points_def"]
    N = len(pr)
    w, V = np.linalg.eigh(covariance)
    root = V * np.sqrt(np.clip(w, 0.0, None))[:, None, :]

    # Deviations from the unperturbed values, summed and squared, in batches of draws.
    rng = np.random.default_rng(args.seed)
    base = {key: predicted[key] for key in MEASURES}
    sums = {key: np.zeros(M) for key in MEASURES}
    squares = {key: np.zeros(M) for key in MEASURES}
    batch = max(1, 500_000 // M)
    done = 0
    start = time.perf_counter()
    while done < args.draws:
        n = min(batch, args.draws - done)
        noise = np.einsum("nij,rnj->rni", root, rng.standard_normal((n, N, 6)))
        tiled = (faces[None] + N * np.arange(n)[:, None, None]).reshape(-1, 3)
        r = nk.compute_surface_deformation(tiled, (pr + noise[..., :3]).reshape(-1, 3),
                                           (pd + noise[..., 3:]).reshape(-1, 3),
                                           np.ones(len(tiled), bool))
        for key in MEASURES:
            d = r[key].reshape(n, M) - base[key]
            sums[key] += d.sum(axis=0)
            squares[key] += (d * d).sum(axis=0)
        done += n
    mc_seconds = time.perf_counter() - start

    print(f"{M} faces, {N} points, {args.draws} draws; one call with point_covariance "
          f"{seconds * 1e3:.1f} ms, the draws {mc_seconds:.1f} s")
    print(f"{'measure':<11}{'median':>8}{'p2.5':>8}{'p97.5':>8}{'in 0.9-1.1':>12}")
    named = []
    for key in MEASURES:
        mean = sums[key] / args.draws
        observed = np.sqrt((squares[key] - args.draws * mean * mean) / (args.draws - 1))
        ratio = predicted[f"{key}_std"] / observed
        inside = (ratio >= 0.9) & (ratio <= 1.1)
        if key in NAMED:
            named.append(inside)
        lo, mid, hi = np.percentile(ratio, [2.5, 50.0, 97.5])
        print(f"{key:<11}{mid:>8.3f}{lo:>8.3f}{hi:>8.3f}{inside.mean() * 100:>11.1f}%")
    share = np.concatenate(named).mean() * 100
    print(f"ratio predicted / observed within [0.9, 1.1] for {share:.1f} % of the (face, measure) "
          f"pairs of {', '.join(NAMED)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
