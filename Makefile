# Build, test and run nimbrel_reader. Every target does its own set-up.
VENV  ?= .venv
PY    := $(VENV)/bin/python
BUILD ?= build/release
CMAKE_ARGS ?=

.PHONY: all setup build compile test demo bench clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	@$(MAKE) --no-print-directory compile

# Configure and build only (no set-up): for work trees that share one .venv.
compile:
	@$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" \
		$(CMAKE_ARGS) >/dev/null
	@$(VENV)/bin/cmake --build $(BUILD)
	@cp $(BUILD)/_vellox*.so nimbrel_reader/

test: build
	@for t in $(BUILD)/test_*; do [ -x "$$t" ] && { echo "$$t"; "$$t"; }; done
	$(PY) -m pytest -q

demo: build
	@mkdir -p build/demo
	$(PY) -m tests.pml_writer build/demo/sample.pml
	$(PY) -m nimbrel_reader info build/demo/sample.pml
	$(PY) -m nimbrel_reader processes build/demo/sample.pml --tree --modules
	$(PY) -m nimbrel_reader events build/demo/sample.pml --limit 5

bench: build
	$(PY) bench/run_bench.py

clean:
	rm -rf build nimbrel_reader/_vellox*.so
