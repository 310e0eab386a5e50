#!/usr/bin/env bash
# Everything a fresh machine needs to build and test: CPython 3.14 in .venv,
# the system libraries the extension links against, and the Python tools;
# with --browser also chromium and its driver, which only the viewer's browser
# tests use (make test, make sanitize). Idempotent; each step is skipped when
# its result is already there.
set -euo pipefail
browser=0
for arg in "$@"; do
    case "$arg" in
        --browser) browser=1 ;;
        *) echo "setup: unknown option $arg" >&2; exit 2 ;;
    esac
done
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
say() { echo "setup: $*"; }

bash scripts/provision_python.sh

# PCRE2 (the filter's regular expressions) and pkg-config to find it.
if ! pkg-config --exists libpcre2-8 2>/dev/null; then
    say "installing libpcre2-dev and pkg-config"
    if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo apt-get update -qq || { say "apt-get update failed"; exit 1; }
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libpcre2-dev pkg-config >/dev/null \
        || { say "could not install libpcre2-dev"; exit 1; }
fi

# Chromium and its driver from the Debian archive: the viewer's tests drive a
# real browser (nothing can be downloaded by selenium itself).
if [ "$browser" = 1 ] && { [ ! -x /usr/bin/chromium ] || [ ! -x /usr/bin/chromedriver ]; }; then
    say "installing chromium and chromium-driver"
    if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo apt-get update -qq || { say "apt-get update failed"; exit 1; }
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq chromium chromium-driver >/dev/null \
        || { say "could not install chromium and chromium-driver"; exit 1; }
fi

stamp=.venv/.nimbrel-dev-requirements
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
    say "installing Python build and test tools into .venv"
    log=.venv/pip-install.log
    .venv/bin/python -m pip install --disable-pip-version-check -r requirements-dev.txt >"$log" 2>&1 \
        || { cat "$log"; say "pip install of requirements-dev.txt failed"; exit 1; }
    cp requirements-dev.txt "$stamp"
fi

# The package is used from the work tree (the build puts the extension next to
# its Python files): a .pth line makes it importable with the venv's python,
# by ordinary sys.path order, so a tree's own files (a sanitizer build copied
# in, another work tree run from its own directory) are the ones imported.
site="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
echo "$root" > "$site/nimbrel_reader_worktree.pth"

# The package's metadata and its console script .venv/bin/nimbrel-reader come
# from pip installing the project without CMake and without the package files
# (they stay in the tree, reached through the line above). An editable install
# by the build backend would instead put an import hook in front of sys.path
# that pins `nimbrel_reader` to one tree and one build.
stamp=.venv/.nimbrel-console-script
want="$root $(sha256sum pyproject.toml nimbrel_reader/_version.py | sha256sum | cut -c1-16)"
if [ ! -x .venv/bin/nimbrel-reader ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    say "installing the nimbrel-reader command into .venv"
    log=.venv/pip-install.log
    .venv/bin/python -m pip install --disable-pip-version-check --no-deps --no-build-isolation \
        -C wheel.cmake=false -C 'wheel.exclude=nimbrel_reader/**' "$root" >"$log" 2>&1 \
        || { cat "$log"; say "installing the nimbrel-reader command failed"; exit 1; }
    echo "$want" > "$stamp"
fi
