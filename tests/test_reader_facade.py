"""Members of the C++ reader facade that no Python method reaches (process_count, is_64bit,
pvoid_size), checked by the C++ program tests/cpp/test_reader_facade.cpp on logs written here."""

import os
import subprocess

import pytest

from tests.pml_writer import sample_log

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A sanitizer run preloads its runtime for the interpreter; the program brings its own.
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _program():
    for build in ("release", "asan"):
        path = os.path.join(ROOT, "build", build, "test_reader_facade")
        if os.access(path, os.X_OK):
            return path
    pytest.skip("the C++ test programs are not built (make compile)")


@pytest.mark.parametrize("is_64bit", [True, False])
@pytest.mark.parametrize("extra_processes", [0, 3])
def test_facade_members(tmp_path, is_64bit, extra_processes):
    w = sample_log(is_64bit)
    for k in range(extra_processes):
        w.add_process(100 + k, process_id=5000 + k)
    path = str(w.write(tmp_path / "facade.pml"))
    args = [_program(), path, str(len(w.events)), str(2 + extra_processes), "64" if is_64bit else "32"]
    done = subprocess.run(args, capture_output=True, text=True, env=ENV, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "all checks passed" in done.stdout
