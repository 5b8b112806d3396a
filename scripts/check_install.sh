#!/usr/bin/env bash
# Builds the quor_py wheel as `pip install .` builds it, installs it into an empty virtual
# environment, imports the module there and runs one plan.
#
# pip's isolated build puts the build requirements on the interpreter's path through PYTHONPATH
# only, and the interpreter is the target environment's own, which holds no NumPy yet. This check
# builds the same way: the empty environment's interpreter, the build requirements in a folder
# that reaches it through PYTHONPATH alone. The build directory (build/wheel) stays between runs,
# so that an unchanged tree rebuilds in seconds, and sits as deep as build/dev and build/unity with
# the same compilers and nanobind, so that a fresh one compiles from the cache those builds filled.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
work="$root/build/install-check"
py="${PYTHON:-python3}"
mkdir -p "$work"
step() { echo "check_install: $*"; }
start=$SECONDS

# The build requirements: those of the project's own environment, where it has them (the same
# nanobind as build/dev and build/unity, so that the binding sources compile from the compiler cache too), else
# those of pyproject.toml installed into build/install-check/requires. Either folder reaches the
# build through PYTHONPATH only, as pip's isolated environment does.
requires_dir=$("$root/.venv/bin/python" -c 'import os, nanobind, numpy, scikit_build_core; print(os.path.dirname(os.path.dirname(nanobind.__file__)))' 2>/dev/null || true)
if [ -z "$requires_dir" ]; then
  requires=$("$py" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
  requires_dir="$work/requires"
  stamp="$work/requires.txt"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$requires" ]; then
    step "build requirements: $(echo $requires)"
    rm -rf "$requires_dir" "$stamp"
    mapfile -t req_list <<<"$requires"
    "$root/.venv/bin/python" -m pip install -q --target "$requires_dir" "${req_list[@]}"
    printf '%s' "$requires" > "$stamp"
  fi
fi

# A fresh, empty target environment on every run.
rm -rf "$work/venv" "$work/wheel"
"$py" -m venv "$work/venv"
if "$work/venv/bin/python" -c 'import numpy' 2>/dev/null; then
  echo "check_install: the new environment already sees NumPy; it is not empty" >&2
  exit 1
fi

step "building the wheel (log: $work/build.log)"
export CMAKE_BUILD_PARALLEL_LEVEL="${QUOR_JOBS:-$(nproc)}"
# The compilers CMake picks for build/dev and build/unity (scikit-build-core would otherwise name Python's own,
# "g++", and every compile would miss the cache the other builds filled).
export CC="${CC:-cc}" CXX="${CXX:-c++}"
if ! PYTHONPATH="$requires_dir" PYTHONNOUSERSITE=1 "$work/venv/bin/python" -m pip wheel --no-build-isolation --no-deps \
    -C build-dir="$root/build/wheel" -w "$work/wheel" . > "$work/build.log" 2>&1; then
  tail -40 "$work/build.log"
  echo "check_install: building the wheel failed; the whole output is in $work/build.log" >&2
  exit 1
fi

step "installing the wheel into the empty environment"
"$work/venv/bin/python" -m pip install -q "$work"/wheel/quor_py-*.whl

# Away from the source tree, so that only the installed module can be imported.
step "importing the installed module and running one plan"
(cd "$work" && "$work/venv/bin/python" - <<'EOF'
import os
import numpy as np
import quor_py

here = os.path.dirname(quor_py.__file__)
assert os.path.isfile(os.path.join(here, "quor_py.pyi")) and os.path.isfile(os.path.join(here, "py.typed")), "stubs not installed"
system = quor_py.PySystem.from_arrays({"name": ["CA", "CA", "CA"], "resname": ["ALA", "GLY", "SER"], "resid": [1, 2, 3]})
rng = np.random.default_rng(1)
coords = rng.normal(size=(4, 3, 3)).astype(np.float32)
rg = np.asarray(quor_py.PyRgPlan(system.select("all")).run(quor_py.PyTrajectory.from_numpy(coords), system)).ravel()
ref = np.sqrt(((coords - coords.mean(axis=1, keepdims=True)) ** 2).sum(axis=2).mean(axis=1))
assert np.allclose(rg, ref, rtol=1e-5), (rg, ref)
print(f"check_install: quor_py {quor_py.__version__} from {here}: radius of gyration of 4 frames as NumPy gives it")

# The Dask runner is installed beside it; without the optional extra it says which one to install.
import quor_py_distributed
try:
    quor_py_distributed.run_distributed("PyRgPlan", {"selection": "all"}, "system.pdb", "run.dcd")
except ImportError as e:
    assert "quor_py[distributed]" in str(e), e
else:
    raise AssertionError("the runner ran without its extra")
print("check_install: quor_py_distributed installed; without the extra it names quor_py[distributed]")
EOF
)
step "done in $((SECONDS - start)) s"
