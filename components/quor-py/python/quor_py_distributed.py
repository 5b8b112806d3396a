"""Runs of one plan over many trajectories, or over frame blocks of one, on Dask's distributed scheduler.

    import quor_py_distributed as qd
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
        r, g, counts = qd.run_distributed(
            "PyRdfPlan", {"sel_a": "name OW", "sel_b": "name OW", "bins": 200, "r_max": 10.0},
            "system.gro", "run.xtc", blocks=8, client=client)

The plan is named (its class or the class's name) with its constructor's options; each worker opens
the system and the trajectory and builds the plan itself, so nothing of the module crosses to a
worker but names, numbers and file paths. An option that takes a selection takes its text or its atom
indices (in their order, repeats kept, as `PySystem.select_indices` takes them), which the worker
selects in its own system. How block results combine is the plan's own declared rule
(`PyXPlan._declaration["merge"]`):

    rows              per-frame rows: the blocks' rows concatenate in frame order
    reference_option  rows, unless reference="frame0" (the first frame read is the reference): whole
    sum               counts and histograms add; axes (bin centres) are the same in every block
    frame_mean        averages over frames combine weighted by each block's frame count; counts add
    voxel_stats       a voxel grid's mean, spread, first, last, smallest and largest values combine
    rdf_options       frame_mean, unless volume=True normalises by the mean box volume: whole
    pairdist_options  sum, unless output_distribution adds per-bin spreads: whole
    fluctuations, bfactors, displacement_tensors
                      per-atom spreads about the mean, pooled from each block's spread and its
                      mean positions (which the block's task takes from the same frames)
    whole             the result spans frames (time correlations, clustering, state carried from one
                      frame to the next): it runs on whole trajectories only

Where a result's parts lie along its frames comes from the class's declared result form
(`_declaration["returns"]`); a neighbour list's compressed rows, (offsets[-1],) beside their
"offsets" of (frames + 1,), concatenate with each block's offsets shifted past the rows before it. The runner needs the optional `distributed` package
(``pip install 'quor_py[distributed]'``).
"""

from __future__ import annotations

import inspect
import json
import os
import threading
import warnings
from typing import Sequence

import numpy as np

__all__ = ["run_distributed", "merge_blocks", "block_part", "block_ranges", "merge_rule", "parameter_types",
           "MERGE_RULES"]

MERGE_RULES = ("whole", "rows", "reference_option", "sum", "frame_mean", "voxel_stats", "rdf_options",
               "fluctuations", "bfactors", "displacement_tensors", "pairdist_options")

EXTRA_HINT = "run_distributed needs the 'distributed' extra: pip install 'quor_py[distributed]'"


def _quor_py():
    import quor_py

    return quor_py


# ---- the plan, named and built in the worker ------------------------------------------------------

def _plan_name(plan) -> str:
    name = plan if isinstance(plan, str) else getattr(plan, "__name__", None)
    q = _quor_py()
    if not isinstance(name, str) or not hasattr(getattr(q, name, None), "_declaration"):
        raise ValueError(f"run_distributed: {plan!r} is not a plan class of quor_py (give the class or its name)")
    return name


def parameter_types(name: str) -> dict[str, str]:
    """The parameters of plan class `name`'s constructor with their annotations, from the typed
    signature the module gives its stub generator: {parameter: annotation}."""
    text = getattr(_quor_py(), name).__init__.__nb_signature__[0][0]
    inner = text[text.index("(") + 1:text.rindex(") ->")]
    out, depth, part = {}, 0, ""
    for ch in inner + ",":
        if ch == "," and depth == 0:
            part = part.strip()
            if part and part != "self":
                key, _, annotation = part.partition(":")
                out[key.strip()] = annotation.split(" = ")[0].strip()
            part = ""
            continue
        depth += ch in "([{"
        depth -= ch in ")]}"
        part += ch
    return out


def _option_values(name: str, options: dict) -> dict:
    """The options with the constructor's defaults filled in, for the rules that read an option."""
    values = {}
    for p in inspect.signature(getattr(_quor_py(), name)).parameters.values():
        if p.default is not inspect.Parameter.empty:
            values[p.name] = p.default
    values.update(options)
    return values


def _check_options(name: str, options: dict) -> None:
    q = _quor_py()
    types = parameter_types(name)
    for key, value in options.items():
        if key not in types:
            raise ValueError(f"run_distributed: {name} has no option {key!r}")
        if _holds(value, lambda v: isinstance(v, (q.PySelection, q.PySystem, q.PyTrajectory))):
            raise TypeError(f"run_distributed: option {key!r} of {name} holds a module object; give a selection "
                            "as its text (\"name CA\") or its atom indices, which each worker selects in its own "
                            "system")


def _check_paths(system, trajectories) -> None:
    """Refuses a module object where a file's path is asked for: a worker opens the files itself."""
    q = _quor_py()
    if isinstance(system, q.PySystem):
        raise TypeError("run_distributed: system must be the path of the system's file, which each worker reads; "
                        "a PySystem does not cross to a worker")
    many = not isinstance(trajectories, (str, bytes, os.PathLike)) and hasattr(trajectories, "__iter__")
    for t in (trajectories if many else [trajectories]):
        if isinstance(t, q.PyTrajectory):
            raise TypeError("run_distributed: a PyTrajectory does not cross to a worker; give the path of its file "
                            "(each worker opens it) and its chain as transforms=traj.transforms()")
        if not isinstance(t, (str, bytes, os.PathLike)):
            raise TypeError(f"run_distributed: trajectories must be a path or a list of paths, not {t!r}")


def _holds(value, test) -> bool:
    if test(value):
        return True
    if isinstance(value, (list, tuple)):
        return any(_holds(v, test) for v in value)
    if isinstance(value, dict):
        return any(_holds(v, test) for v in value.values())
    return False


def _atom_indices(value) -> bool:
    if isinstance(value, np.ndarray):
        return value.ndim == 1 and value.dtype.kind in "iu"
    return (isinstance(value, (list, tuple)) and len(value) > 0
            and all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in value))


def _selected(value, system):
    """A selection's text, or its atom indices (in their order, repeats kept), as the worker's selection."""
    if isinstance(value, str):
        return system.select(value)
    if _atom_indices(value):
        return system.select_indices([int(i) for i in value])
    if isinstance(value, (list, tuple)):
        return type(value)(_selected(v, system) for v in value)
    return value


def _worker_address() -> str:
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return "this process"


def _open(path: str, what: str, opener):
    try:
        return opener()
    except Exception as exc:  # the reader's own refusal, with the file and the worker that tried
        raise OSError(f"worker {_worker_address()} cannot open the {what} {path}: {exc}") from exc


MOMENT_RULES = ("fluctuations", "bfactors", "displacement_tensors")


def block_part(name: str, kwargs: dict, system, open_trajectory, frames, rule: str, chunk_frames=None):
    """What one block gives for the merge: the plan's result over `frames` (None: every frame) of the
    trajectory `open_trajectory()` opens, and for the spread rules the mean positions of its selection
    over the same frames too, as (result, means). `kwargs` are the constructor's arguments as built."""
    q = _quor_py()
    run = {"chunk_frames": chunk_frames, "device": "cpu"}
    if frames is not None:
        run["frame_indices"] = np.asarray(frames, dtype=np.int64)
    result = getattr(q, name)(**kwargs).run(open_trajectory(), system, **run)
    if rule not in MOMENT_RULES:
        return result
    means = q.PyMeanStructurePlan(kwargs["selection"]).run(open_trajectory(), system, **run)
    return result, means


def _inputs(system_path: str, system_format, traj_path: str, traj_format, transforms=()):
    """The worker's system, and a way to open the trajectory over it, with the chain `transforms`
    describes (`_chain_described`) added: the first call gives the one opened here to check the path,
    each further call (a second pass) a fresh one."""
    q = _quor_py()
    system = _open(system_path, "system", lambda: q.PySystem.from_file(system_path, system_format))

    def chained(traj):
        if transforms:
            traj.add_transforms([getattr(q, name)(**{k: (system.select_indices(v) if k == "selection" else v)
                                                     for k, v in arguments.items()})
                                 for name, arguments in transforms], system)
        return traj

    opened = [chained(_open(traj_path, "trajectory", lambda: q.open_trajectory_auto(traj_path, system, traj_format)))]

    def trajectory():
        return opened.pop() if opened else chained(q.open_trajectory_auto(traj_path, system, traj_format))

    return system, trajectory


def _chain_described(transforms) -> list:
    """The transform objects of a chain (as `PyTrajectory.add_transforms` takes them) as names and
    plain arguments, a selection as its atom indices, which each worker builds again."""
    if transforms is None:
        return []
    q = _quor_py()
    if isinstance(transforms, (str, bytes)) or not hasattr(transforms, "__iter__"):
        raise TypeError("run_distributed: transforms must be a sequence of transform objects (PySuperposeTransform, "
                        "PyUnwrapTransform, ...), as PyTrajectory.add_transforms takes them")
    out = []
    for t in transforms:
        arguments = getattr(t, "_arguments", None)
        name = type(t).__name__
        if not isinstance(arguments, dict) or getattr(q, name, None) is not type(t):
            raise TypeError(f"run_distributed: transforms must hold transform objects (PySuperposeTransform, "
                            f"PyUnwrapTransform, ...), not {t!r}")
        plain = {}
        for key, value in arguments.items():
            if isinstance(value, q.PySelection):
                value = [int(i) for i in value.indices]
            elif isinstance(value, np.ndarray):
                value = value.tolist()
            plain[key] = value
        out.append((name, plain))
    return out


# Warnings are caught by swapping the warnings module's process-wide state, which two threads of one
# worker would swap under each other (one task's warnings landing in the other's record, or on the
# worker's stderr): the tasks of a worker record one at a time. The plans hold the interpreter lock
# for the whole run, so the threads of a worker never ran them side by side anyway.
_RECORDING = threading.Lock()


def _recorded(task, *args):
    """`task(*args)` and every warning it raised, as (result, [(category, text, where)]). `where` is
    None for a warning located in this module, where the task stands in for the caller's own call
    (the native module warns at the Python line that called it), else (filename, lineno)."""
    with _RECORDING, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = task(*args)
    here = os.path.normcase(os.path.abspath(__file__))
    return result, [(w.category, str(w.message),
                     None if os.path.normcase(os.path.abspath(w.filename)) == here else (w.filename, w.lineno))
                    for w in caught]


def _plan_task(name: str, options: dict, system_path: str, system_format, traj_path: str, traj_format,
               frame_indices, chunk_frames, rule, transforms):
    system, trajectory = _inputs(system_path, system_format, traj_path, traj_format, transforms)
    types = parameter_types(name)
    kwargs = {k: (_selected(v, system) if "PySelection" in types.get(k, "") else v) for k, v in options.items()}
    return block_part(name, kwargs, system, trajectory, frame_indices, rule, chunk_frames)


def _run_task(name: str, options: dict, system_path: str, system_format, traj_path: str, traj_format,
              frame_indices, chunk_frames, rule="whole", transforms=()):
    """One task: the plan over one trajectory, or over the frames given of it, read through the
    chain `transforms` describes, with its warnings."""
    return _recorded(_plan_task, name, options, system_path, system_format, traj_path, traj_format,
                     frame_indices, chunk_frames, rule, transforms)


def _count(system_path: str, system_format, traj_path: str, traj_format) -> int:
    _, trajectory = _inputs(system_path, system_format, traj_path, traj_format)
    return trajectory().count_frames()


def _count_task(system_path: str, system_format, traj_path: str, traj_format):
    return _recorded(_count, system_path, system_format, traj_path, traj_format)


def _warn_caller(recorded, once: bool) -> None:
    """Raises in the caller the warnings the tasks recorded, in task order: those the runner's call
    stood for at the caller's call of run_distributed, the others where they were raised. With
    `once`, a warning several tasks raised is raised once, as the one run they split gives it."""
    seen = set()
    for category, text, where in recorded:
        if once:
            if (category, text, where) in seen:
                continue
            seen.add((category, text, where))
        if where is None:
            warnings.warn(text, category, stacklevel=3)  # this function, run_distributed, its caller
        else:
            warnings.warn_explicit(text, category, where[0], where[1])


# ---- blocks and their merge -----------------------------------------------------------------------

def block_ranges(frames: Sequence[int], blocks: int | None = None, block_frames: int | None = None) -> list[np.ndarray]:
    """The frames cut into consecutive blocks: `blocks` of near-equal size, or of `block_frames` each."""
    frames = np.asarray(frames, dtype=np.int64)
    n = len(frames)
    if (blocks is None) == (block_frames is None):
        raise ValueError("give blocks or block_frames, not both")
    if block_frames is not None:
        if block_frames < 1:
            raise ValueError(f"block_frames must be at least 1 (got {block_frames})")
        edges = list(range(0, n, block_frames)) + [n]
    else:
        if blocks < 1:
            raise ValueError(f"blocks must be at least 1 (got {blocks})")
        blocks = min(blocks, max(n, 1))
        edges = [n * k // blocks for k in range(blocks + 1)]
    return [frames[a:b] for a, b in zip(edges[:-1], edges[1:]) if b > a]


def merge_rule(name: str, options: dict) -> str:
    """The plan's merge rule for these options: its declared rule, with the option rules read."""
    rule = getattr(_quor_py(), name)._declaration["merge"]
    if rule == "rdf_options":
        return "whole" if _option_values(name, options).get("volume") else "frame_mean"
    if rule == "reference_option":
        return "whole" if _option_values(name, options).get("reference") == "frame0" else "rows"
    if rule == "pairdist_options":
        return "whole" if _option_values(name, options).get("output_distribution") else "sum"
    return rule


def _dims(shape: str) -> list[str]:
    inner = shape.strip()[1:-1]
    out, depth, part = [], 0, ""
    for ch in inner + ",":
        if ch == "," and depth == 0:
            if part.strip():
                out.append(part.strip())
            part = ""
            continue
        depth += ch in "(["
        depth -= ch in ")]"
        part += ch
    return out


# The leading dimension of the rows a part "offsets" of shape (frames + 1,) indexes, frame f's rows
# being offsets[f] to offsets[f + 1] - 1: the blocks' rows concatenate, and their offsets shift.
ROWS = "offsets[-1]"


class MergeError(ValueError):
    pass


def _frame_axis(spec) -> str | int | None:
    """Where a part's frames lie: an axis number, "flat" (frames outermost in a flat array),
    "offsets" (frames + 1 offsets), None (no frames); refuses a part whose frames do not split.
    The rows a compressed-row part "offsets" indexes, (offsets[-1], ...), lie frame after frame on
    their first axis."""
    if not isinstance(spec, str):
        return None
    if spec.strip() == "frames":
        return 0
    if spec.strip().startswith("(") and _dims(spec)[:1] == [ROWS]:
        return 0
    if "frames" not in spec:
        return None
    dims = _dims(spec) if spec.strip().startswith("(") else [spec.strip()]
    for axis, d in enumerate(dims):
        if d == "frames":
            if sum("frames" in x for x in dims) > 1:
                break
            return axis
        if d.startswith("frames *") and axis == 0 and len(dims) == 1:
            return "flat"
        if d == "frames + 1" and len(dims) == 1:
            return "offsets"
    raise MergeError(f"its part of shape {spec} does not split into frame blocks")


def _run_positions(value) -> bool:
    return (isinstance(value, np.ndarray) and value.ndim == 1 and value.dtype.kind == "f"
            and np.array_equal(value, np.arange(len(value), dtype=value.dtype)))


def _same(values) -> bool:
    first = values[0]
    for v in values[1:]:
        if isinstance(first, np.ndarray):
            if not (isinstance(v, np.ndarray) and v.shape == first.shape and np.array_equal(v, first, equal_nan=True)):
                return False
        elif v != first and not (isinstance(v, float) and isinstance(first, float) and np.isnan(v) and np.isnan(first)):
            return False
    return True


def _integer(value) -> bool:
    if isinstance(value, np.ndarray):
        return value.dtype.kind in "iu"
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def _weighted_mean(values, counts):
    """The mean over every frame of the blocks' means, in double precision."""
    return sum(np.asarray(v, dtype=np.float64) * c for v, c in zip(values, counts)) / float(sum(counts))


def _frame_mean(values, counts):
    acc = _weighted_mean(values, counts)
    return acc.astype(values[0].dtype) if isinstance(values[0], np.ndarray) else float(acc)


def _block_starts(counts):
    """Each block's first position in the run."""
    return np.cumsum([0] + list(counts[:-1]))


def _merge_leaf(form, values, counts, rule, path):
    kind, spec = form
    if kind == "int" and spec == "frames":
        return sum(values)  # the number of frames read
    axis = _frame_axis(spec)
    if axis is not None:
        if axis == "offsets":
            out, base = [np.zeros(1, dtype=values[0].dtype)], 0
            for v in values:
                out.append(v[1:] + base)
                base = out[-1][-1] if len(out[-1]) else base
            return np.concatenate(out)
        if isinstance(values[0], np.ndarray):
            if spec.strip() == "(frames,)" and all(_run_positions(v) for v in values):
                # The times a trajectory that stores none gives: the run's positions, 0 up in each
                # block, shifted past the frames before it.
                return np.concatenate([v + v.dtype.type(s) for v, s in zip(values, _block_starts(counts))])
            along = 0 if axis == "flat" else axis
            if len({v.shape[:along] + v.shape[along + 1:] for v in values}) > 1:
                # A size the data decide (a cell's three edges, or six values with a triclinic one).
                raise MergeError(f"its part {path or 'result'} has other sizes in each block: "
                                 f"{[v.shape for v in values]}")
            return np.concatenate(values, axis=along)
        if kind == "list[int]" and spec == "frames":
            # The run's own frame numbers, 0 up in each block: shifted past the frames before it.
            return [int(x) + int(s) for v, s in zip(values, _block_starts(counts)) for x in v]
        joined = []
        for v in values:
            joined.extend(v)
        return joined if isinstance(values[0], list) else type(values[0])(joined)
    if rule != "rows" and isinstance(values[0], np.ndarray) and values[0].dtype.kind in "iu":
        # Counts and histograms add, even where two blocks counted the same.
        return sum(values[1:], values[0])
    if _same(values):
        return values[0]  # an axis, a label or a size; for a mean, the mean of equal values
    if rule == "frame_mean" and isinstance(values[0], (np.ndarray, float, np.floating)) and not _integer(values[0]):
        return _frame_mean(values, counts)
    raise MergeError(f"its part {path or 'result'} differs between blocks and its rule '{rule}' does not combine it")


def _undeclared(parts, path):
    if _same(parts):
        return parts[0]  # a setting the run reports back
    raise MergeError(f"its part {path} is not in its declared form")


def _merge_voxels(spec, values, counts, env, path):
    out = {}
    for key in values[0]:
        parts = [v[key] for v in values]
        if key == "mean":
            out[key] = _frame_mean(parts, counts)
        elif key == "std":
            # Pooled spread about the merged mean, from each block's mean and spread.
            means = [np.asarray(v["mean"], np.float64) for v in values]
            mean = _weighted_mean(means, counts)
            second = _weighted_mean([np.asarray(s, np.float64) ** 2 + (m - mean) ** 2 for s, m in zip(parts, means)],
                                    counts)
            out[key] = np.sqrt(second).astype(parts[0].dtype)
        elif key == "first":
            out[key] = parts[0]
        elif key == "last":
            out[key] = parts[-1]
        elif key == "min":
            out[key] = np.minimum.reduce(parts)
        elif key == "max":
            out[key] = np.maximum.reduce(parts)
        elif key in spec:
            out[key] = _merge(spec[key], parts, counts, "voxel_stats", env, f"{path}{key}.")
        else:
            out[key] = _undeclared(parts, f"{path}{key}")
    return out


def _merge(form, values, counts, rule, env, path=""):
    """The blocks' `values` of one part of the result, of declared form `form`, merged by `rule`;
    `env` holds the plan's options, over which the form's conditions are written."""
    kind, spec = form
    if kind == "when":
        # The form the options give: the reference's own condition, over the constructor's arguments.
        branch = next(f for cond, f in spec if cond is None or eval(cond, {"__builtins__": {}}, env))  # noqa: S307
        return _merge(branch, values, counts, rule, env, path)
    if kind == "optional":
        # None where the frames carry none of it (no cell, no times): None in every block, or in none.
        absent = [v is None for v in values]
        if all(absent):
            return None
        if any(absent):
            raise MergeError(f"its part {path.rstrip('.') or 'result'} is None in some blocks and not in others")
        return _merge(spec, values, counts, rule, env, path)
    if kind == "tuple":
        return tuple(_merge(f, [v[i] for v in values], counts, rule, env, f"{path}[{i}]") for i, f in enumerate(spec))
    if kind == "dict":
        if rule == "voxel_stats" and "mean" in values[0] and "std" in values[0]:
            return _merge_voxels(spec, values, counts, env, path)
        return {k: (_merge(spec[k], [v[k] for v in values], counts, rule, env, f"{path}{k}.") if k in spec
                    else _undeclared([v[k] for v in values], f"{path}{k}")) for k in values[0]}
    return _merge_leaf(form, values, counts, rule, path.rstrip("."))


def _merge_spreads(rule, parts, counts):
    """Per-atom spreads about the mean: pooled from each block's spread and its mean positions,
    M2 = sum_b n_b (spread_b + d_b d_b^T) with d_b the block's mean less the merged mean."""
    results = [np.asarray(r, np.float64) for r, _ in parts]
    means = [np.asarray(m, np.float64).reshape(-1, 3) for _, m in parts]
    mean = _weighted_mean(means, counts)
    if rule == "displacement_tensors":
        pairs = ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))
        out = _weighted_mean([r + np.stack([(m - mean)[:, i] * (m - mean)[:, j] for i, j in pairs], axis=1)
                              for r, m in zip(results, means)], counts)
    else:
        scale = 8.0 * np.pi ** 2 / 3.0 if rule == "bfactors" else 1.0
        square = [r if rule == "bfactors" else r ** 2 for r in results]
        out = _weighted_mean([q + scale * ((m - mean) ** 2).sum(axis=1) for q, m in zip(square, means)], counts)
        if rule == "fluctuations":
            out = np.sqrt(out)
    return out.astype(np.asarray(parts[0][0]).dtype)


def merge_blocks(plan, options: dict, parts: list, block_frames: Sequence[int]):
    """One result from what consecutive frame blocks gave (`block_part`), by the plan's rule."""
    name = _plan_name(plan)
    rule = merge_rule(name, options)
    if rule == "whole":
        raise ValueError(_whole_refusal(name, options))
    if rule in MOMENT_RULES:
        return _merge_spreads(rule, parts, list(block_frames))
    if len(parts) == 1:
        return parts[0]
    form = json.loads(getattr(_quor_py(), name)._declaration["returns"])
    try:
        return _merge(form, list(parts), list(block_frames), rule, _option_values(name, options))
    except MergeError as exc:
        raise ValueError(f"{name}: the frame blocks cannot be merged: {exc}") from None


def _whole_refusal(name: str, options: dict | None = None) -> str:
    declared = getattr(_quor_py(), name)._declaration["merge"]
    why = {"rdf_options": "with volume=True it normalises by the mean box volume of all frames",
           "pairdist_options": "with output_distribution its per-bin spreads span frames",
           "reference_option": "with reference=\"frame0\" every frame is compared with the first one read"}
    reason = why.get(declared, "its result spans frames")
    return (f"{name} does not split into frame blocks: {reason}. Run it on whole trajectories "
            f"(a list of them, one task each) and leave out blocks and block_frames")


# ---- the runner ----------------------------------------------------------------------------------

def _client(client, n_workers):
    try:
        import distributed
    except ImportError:
        raise ImportError(EXTRA_HINT) from None
    if client is not None:
        return client, None
    cluster = distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    return distributed.Client(cluster), cluster


def _gather(client, futures, progress):
    """The futures' results in order. Waits in short steps so that Ctrl-C is seen at once; Ctrl-C
    cancels every one of them and raises KeyboardInterrupt."""
    import asyncio

    import distributed

    try:
        if progress:
            distributed.progress(futures, notebook=False, multi=False)
        pending = list(futures)
        while pending:
            try:
                done, pending = distributed.wait(pending, timeout=0.1, return_when="FIRST_COMPLETED")
            except (TimeoutError, asyncio.TimeoutError):
                continue
            for f in done:
                if f.status == "error":
                    f.result()  # raises the task's own error
            pending = list(pending)
        return client.gather(futures)
    except KeyboardInterrupt:
        client.cancel(futures, force=True)
        raise


def run_distributed(plan, options: dict | None, system: str, trajectories: str | Sequence[str], *,
                    blocks: int | None = None, block_frames: int | None = None,
                    frame_indices: Sequence[int] | None = None, client=None, n_workers: int = 2,
                    system_format: str | None = None, trajectory_format: str | None = None,
                    chunk_frames: int | None = None, progress: bool = False, transforms=None):
    """Runs `plan` (a plan class or its name, built with `options` in each worker) on Dask.

    - `trajectories` a list of paths: one task each, the results in the list's order; `frame_indices`
      (if given) taken in each.
    - `trajectories` one path with `blocks` (a count) or `block_frames` (a size): the frames (all of them,
      or `frame_indices`) cut into consecutive blocks, one task each, merged by the plan's rule; a plan
      whose rule is "whole" is refused before any work.
    - `transforms` a chain of transform objects, as `PyTrajectory.add_transforms` takes them: each
      worker adds the same transforms (its selections by their atom indices) to the trajectory it
      opens, so every task reads the frames the chain rewrites. Over blocks, a chain whose transforms
      carry state (`stateful`: a fit to the first frame read, an unwrapping) reads the frames before
      its block through the chain, as a frame list does, so each block's frames are those of the
      whole run. A PyTrajectory is refused where a path is asked for: the workers open the files
      themselves (give its path, and its `transforms()` here).
    - `client` a distributed.Client; without one, a LocalCluster of `n_workers` processes is started and
      closed. `progress=True` shows Dask's progress bar; the client's dashboard shows the tasks too.
    The result equals `plan.run` on the whole trajectory (or on each one). The warnings the workers'
    runs raise are raised here, after the tasks end, at the caller's line: each run's over a list, and
    over blocks each distinct warning once, as the one run the blocks split raises it."""
    name = _plan_name(plan)
    options = dict(options or {})
    _check_options(name, options)
    _check_paths(system, trajectories)
    described = _chain_described(transforms)
    split = blocks is not None or block_frames is not None
    many = not isinstance(trajectories, (str, bytes)) and hasattr(trajectories, "__iter__")
    # Workers do not share the caller's working folder: paths are taken where the call is made.
    paths = [os.path.abspath(str(p)) for p in trajectories] if many else [os.path.abspath(str(trajectories))]
    system = os.path.abspath(str(system))
    if split and many:
        raise ValueError("run_distributed: blocks and block_frames split one trajectory; give one path, "
                         "or a list of paths without them")
    rule = merge_rule(name, options) if split else "whole"
    if split:
        if rule == "whole":
            raise ValueError(_whole_refusal(name, options))

        if "frame_indices" not in inspect.signature(getattr(_quor_py(), name).run).parameters:
            raise ValueError(f"{name} reads no frame subsets, so it does not split into frame blocks; "
                             "run it on whole trajectories")
    frames = None if frame_indices is None else [int(i) for i in frame_indices]
    c, cluster = _client(client, n_workers)
    try:
        if not split:
            futures = [c.submit(_run_task, name, options, system, system_format, p, trajectory_format,
                                frames, chunk_frames, "whole", described, pure=False) for p in paths]
            done = _gather(c, futures, progress)
            # One run each, so each warns as its own serial run does; the caller's filters then show
            # a warning repeated from the same line once, as they do for a loop over plan.run.
            _warn_caller([w for _, recorded in done for w in recorded], once=False)
            results = [result for result, _ in done]
            return results if many else results[0]
        recorded = []
        if frames is None:
            count = c.submit(_count_task, system, system_format, paths[0], trajectory_format, pure=False)
            n, recorded = _gather(c, [count], False)[0]
            frames = list(range(n))
        cut = block_ranges(frames, blocks, block_frames)
        if not cut:
            _warn_caller(recorded, once=True)
            raise ValueError(f"run_distributed: {paths[0]} gives no frames to split")
        futures = [c.submit(_run_task, name, options, system, system_format, paths[0], trajectory_format,
                            b.tolist(), chunk_frames, rule, described, pure=False) for b in cut]
        done = _gather(c, futures, progress)
        _warn_caller(recorded + [w for _, part in done for w in part], once=True)
        return merge_blocks(name, options, [result for result, _ in done], [len(b) for b in cut])
    except KeyboardInterrupt:
        # Ctrl-C reaches the caller at once; the cluster this call started closes behind it, on a
        # thread the interpreter waits for at exit, so that no worker process outlives it.
        if cluster is not None:
            threading.Thread(target=_close_cluster, args=(c, cluster), name="quor_py_distributed-close").start()
            cluster = None
        raise
    finally:
        if cluster is not None:
            _close_cluster(c, cluster)


def _close_cluster(client, cluster):
    client.close()
    cluster.close()
