# Build, test and run nimbrel_reader. Every target does its own set-up.
VENV  ?= .venv
PY    := $(VENV)/bin/python
BUILD ?= build/release
BUILD_TYPE ?= Release
CMAKE_ARGS ?=

.PHONY: all setup setup-browser build compile test sanitize fuzz demo bench lint clean screenshots

all: build

setup:
	@bash scripts/setup.sh

# setup, and chromium with its driver for the viewer's browser tests.
setup-browser:
	@bash scripts/setup.sh --browser

build: setup
	@$(MAKE) --no-print-directory compile

# Configure and build only (no set-up): for work trees that share one .venv.
compile:
	@$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" \
		$(CMAKE_ARGS) >/dev/null
	@$(VENV)/bin/cmake --build $(BUILD)
	@bash scripts/install_extension.sh nimbrel_reader $(BUILD)/_vellox*.so

test: setup-browser
	@$(MAKE) --no-print-directory compile
	@for t in $(BUILD)/test_*; do [ -x "$$t" ] && { echo "$$t"; "$$t"; }; done
	$(PY) -m pytest -q

# The whole suite against a build with AddressSanitizer and UBSan. The
# interpreter is not instrumented, so the ASan runtime is preloaded (with the
# C++ runtime, whose exception entry points ASan must find at start-up) and
# leak detection (which would report the interpreter's own allocations) is off.
# NIMBREL_EXPECT_EXTENSION makes the suite refuse to run unless the extension
# it imports is that very build. The release extension is put back afterwards.
sanitize: setup-browser
	@$(MAKE) --no-print-directory compile BUILD=build/asan BUILD_TYPE=RelWithDebInfo CMAKE_ARGS="-DNIMBREL_SANITIZE=ON -DNIMBREL_WERROR=ON"
	@for t in build/asan/test_*; do [ -x "$$t" ] && { echo "$$t"; "$$t"; }; done
	NIMBREL_EXPECT_EXTENSION="$$(echo build/asan/_vellox*.so)" \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$($(PY) -c 'import os, sys; print(os.path.join(sys.base_prefix, "lib/x86_64-linux-gnu/libstdc++.so.6"))')" \
		$(PY) -m pytest -q -p no:cacheprovider; \
		status=$$?; $(MAKE) --no-print-directory compile >/dev/null; exit $$status

# Coverage-guided fuzzing of the C++ reader (clang, libFuzzer, ASan, UBSan):
# replays tests/fuzz/corpus, then fuzzes for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

# Writes build/demo/capture.pml, the log the README's examples read (no browser is installed).
demo: build
	@mkdir -p build/demo
	$(PY) -m tests.pml_writer build/demo/capture.pml --force
	$(VENV)/bin/nimbrel-reader info build/demo/capture.pml
	$(VENV)/bin/nimbrel-reader processes build/demo/capture.pml --tree --modules
	$(VENV)/bin/nimbrel-reader events build/demo/capture.pml --limit 5

# ruff and mypy on the package, and the C++ formatting check (versions pinned
# in requirements-dev.txt).
CXX_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'binding/*.cpp' 'binding/*.h' 'tests/cpp/*.cpp' 'tests/fuzz/*.cpp' 'bench/*.cpp')
lint: setup
	$(VENV)/bin/ruff check nimbrel_reader
	$(VENV)/bin/mypy nimbrel_reader
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)

bench: build
	$(PY) bench/run_bench.py

# The browser tests' screenshots (build/viewer-screenshots/, made by the suite) copied into docs/.
screenshots:
	@test -d build/viewer-screenshots || { echo "no screenshots yet: run the browser tests (tests/test_viewer_browser.py)"; exit 1; }
	@mkdir -p docs/screenshots
	cp build/viewer-screenshots/*.png docs/screenshots/

clean:
	rm -rf build nimbrel_reader/_vellox*.so
