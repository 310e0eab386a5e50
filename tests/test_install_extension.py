"""The build puts the extension in place by renaming, so processes that have it loaded keep theirs."""

import mmap
import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "install_extension.sh"


def install(*args, check=False):
    """Runs the script as the build does: without the sanitizer run's preloaded libraries, which the
    interpreter's own C++ runtime brings and the system's shell cannot load."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(["bash", str(SCRIPT), *map(str, args)], capture_output=True, check=check, env=env)


def test_installing_over_a_mapped_file_leaves_the_mapping_as_it_was(tmp_path):
    dest = tmp_path / "pkg"
    dest.mkdir()
    built = tmp_path / "build"
    built.mkdir()
    old = b"old build " * 1000
    (dest / "_ext.so").write_bytes(old)
    (built / "_ext.so").write_bytes(b"new build " * 1200)
    (built / "_other.so").write_bytes(b"other")
    with open(dest / "_ext.so", "rb") as f, mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ) as loaded:
        install(dest, built / "_ext.so", built / "_other.so", check=True)
        assert loaded[:] == old  # what a running process mapped is untouched
    assert (dest / "_ext.so").read_bytes() == (built / "_ext.so").read_bytes()
    assert (dest / "_other.so").read_bytes() == b"other"
    assert sorted(os.listdir(dest)) == ["_ext.so", "_other.so"]  # no temporary file left behind
    assert os.access(dest / "_ext.so", os.X_OK)


def test_a_failed_copy_leaves_the_installed_file_and_no_temporary(tmp_path):
    dest = tmp_path / "pkg"
    dest.mkdir()
    (dest / "_ext.so").write_bytes(b"installed")
    proc = install(dest, tmp_path / "missing.so")
    assert proc.returncode != 0 and b"missing.so" in proc.stderr
    assert os.listdir(dest) == ["_ext.so"] and (dest / "_ext.so").read_bytes() == b"installed"
