"""Set-up: which of the host's apt sources the interpreter's Debian packages are taken from."""

import os
import subprocess
import textwrap
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "provision_python.sh"

DEBIAN = "http://deb.debian.org/debian"
MIRROR = "https://mirror.example.org/debian"
VENDOR = "https://packages.vendor.example/apt"

# Files under etc/apt; {debian_key} and {vendor_key} name the two keyrings.
CASES = {
    "vendor stanza sorted first": ({
        "sources.list.d/00-vendor.sources": f"""
            Types: deb
            URIs: {VENDOR}
            Suites: stable
            Components: main
            Signed-By: {{vendor_key}}
            """,
        "sources.list.d/debian.sources": f"""
            Types: deb
            URIs: {DEBIAN}
            Suites: bookworm bookworm-updates
            Components: main
            Signed-By: {{debian_key}}

            Types: deb
            URIs: http://deb.debian.org/debian-security
            Suites: bookworm-security
            Components: main
            Signed-By: {{debian_key}}
            """,
    }, DEBIAN),
    "vendor line first, Debian line naming no key": ({
        "sources.list": f"""
            deb [signed-by={{vendor_key}}] {VENDOR} stable main
            deb-src {DEBIAN} bookworm main
            deb {DEBIAN} bookworm main contrib
            """,
    }, DEBIAN),
    "a signed entry wins over an earlier one naming no key": ({
        "sources.list": f"""
            deb {VENDOR} stable main
            """,
        "sources.list.d/mirror.list": f"""
            deb [arch=amd64 signed-by={{debian_key}}] {MIRROR} trixie main
            """,
    }, MIRROR),
    "keyring named through a link, among other keys": ({
        "sources.list.d/debian.sources": f"""
            Types: deb
            URIs: {MIRROR}
            Suites: trixie
            Components: main
            Signed-By: {{vendor_key}}, {{debian_link}}
            """,
    }, MIRROR),
    "inline key, disabled, security and non-main entries are passed over": ({
        "sources.list.d/a.sources": f"""
            Types: deb
            URIs: {VENDOR}
            Suites: stable
            Components: main
            Signed-By:
             -----BEGIN PGP PUBLIC KEY BLOCK-----
             .
             mQINBGLd
             -----END PGP PUBLIC KEY BLOCK-----

            Types: deb
            URIs: {MIRROR}
            Suites: bookworm
            Components: main
            Enabled: no
            Signed-By: {{debian_key}}

            Types: deb
            URIs: {MIRROR}
            Suites: bookworm
            Components: contrib non-free
            Signed-By: {{debian_key}}

            Types: deb
            URIs: {MIRROR}-security
            Suites: bookworm
            Components: main
            Signed-By: {{debian_key}}
            """,
        "sources.list.d/b.sources": f"""
            Types: deb
            URIs: {DEBIAN}
            Suites: bookworm
            Components: main
            Signed-By: {{debian_key}}
            """,
    }, DEBIAN),
    "only vendor archives": ({
        "sources.list": f"deb [signed-by={{vendor_key}}] {VENDOR} stable main\n",
        "sources.list.d/other.sources": f"""
            Types: deb
            URIs: {MIRROR}
            Suites: bookworm
            Components: main
            Signed-By: {{vendor_key}}
            """,
    }, None),
}

# The shell runs without the libraries a sanitizer run preloads into the interpreter
# (the interpreter's own C++ runtime among them needs a newer C library than the
# system's bash is linked with).
_SHELL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.mark.parametrize("case", CASES)
def test_debian_archive_source(tmp_path, case):
    files, expected = CASES[case]
    keys = tmp_path / "keyrings"
    keys.mkdir()
    debian_key, vendor_key = keys / "debian-archive-keyring.gpg", keys / "vendor.gpg"
    debian_key.write_bytes(b"debian keys")
    vendor_key.write_bytes(b"vendor keys")
    (keys / "debian-link.gpg").symlink_to(debian_key)
    etc = tmp_path / "apt"
    (etc / "sources.list.d").mkdir(parents=True)
    (etc / "sources.list.d" / "ignored.list.disabled").write_text(f"deb {VENDOR} stable main\n")
    for name, text in files.items():
        text = textwrap.dedent(text).lstrip("\n").format(debian_key=debian_key, vendor_key=vendor_key,
                                                         debian_link=keys / "debian-link.gpg")
        (etc / name).write_text(text)
    result = subprocess.run(["bash", "-c", 'source "$1"; host_debian_source "$2" "$3" || echo NONE',
                             "test", SCRIPT, etc, debian_key], capture_output=True, encoding="utf-8", timeout=60,
                            env=_SHELL_ENV)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout == f"{expected or 'NONE'}\n"
