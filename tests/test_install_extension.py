"""The build puts the extension in place by renaming, so processes that have it loaded keep theirs."""

import mmap
import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "install_extension.sh"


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
        subprocess.run(["bash", str(SCRIPT), str(dest), str(built / "_ext.so"), str(built / "_other.so")],
                       check=True)
        assert loaded[:] == old  # what a running process mapped is untouched
    assert (dest / "_ext.so").read_bytes() == (built / "_ext.so").read_bytes()
    assert (dest / "_other.so").read_bytes() == b"other"
    assert sorted(os.listdir(dest)) == ["_ext.so", "_other.so"]  # no temporary file left behind
    assert os.access(dest / "_ext.so", os.X_OK)


def test_a_failed_copy_leaves_the_installed_file_and_no_temporary(tmp_path):
    dest = tmp_path / "pkg"
    dest.mkdir()
    (dest / "_ext.so").write_bytes(b"installed")
    proc = subprocess.run(["bash", str(SCRIPT), str(dest), str(tmp_path / "missing.so")], capture_output=True)
    assert proc.returncode != 0
    assert os.listdir(dest) == ["_ext.so"] and (dest / "_ext.so").read_bytes() == b"installed"
