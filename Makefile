# Every command runs in the checkout's own virtual environment, .venv, made on first
# use from BASE_PYTHON (the first python3 on PATH), so that nothing is installed into
# that Python. `. .venv/bin/activate` puts it on PATH in a shell.
BASE_PYTHON ?= python3
VENV = .venv
PYTHON = $(VENV)/bin/python
# PYTHONSAFEPATH keeps the checkout's own tarquil/ off sys.path (as -P does, which
# Python 3.10 lacks).
PYTEST = PYTHONSAFEPATH=1 $(PYTHON) -m pytest
SAN_BUILD = build/asan
DEV_BUILD = build/dev

.PHONY: help lint test demo bench bench-quick bench-functions bench-native bench-calls test-asan fuzz dev dev-test vec-report test-versions sleef clean docs docs-check docs-bench chromium

# A bare `make` lists the targets: each documented by the `##` comment on its line.
.DEFAULT_GOAL := help
help: ## list the targets
	@grep -E '^[a-zA-Z_-]+:.*## ' $(firstword $(MAKEFILE_LIST)) | \
		awk 'BEGIN { FS = ":.*## " } { printf "  %-16s %s\n", $$1, $$2 }'

$(PYTHON):
	$(BASE_PYTHON) -m venv $(VENV)
	$(PYTHON) -m pip install --upgrade pip

# What the package build needs (the build-system requirements of pyproject.toml, with
# CMake and Ninja), installed into the environment once, so that every build there
# reuses it and its build tree.
BUILD_DEPS = "scikit-build-core>=0.11" "numpy>=2" cmake ninja
$(VENV)/build-deps.stamp: pyproject.toml | $(PYTHON)
	$(PYTHON) -m pip install $(BUILD_DEPS)
	touch $@

# Installs the package from this checkout into the environment. The build tree under
# build/cmake persists, so a second install compiles only what changed; -v shows the
# compiler's progress.
PIP_INSTALL = $(PYTHON) -m pip install -v --no-build-isolation --config-settings=build-dir=build/cmake/{wheel_tag}

# Install the package with its test, Dask, pandas and benchmark extras from this checkout
# (and Dask's DataFrames, for the accessor over their partitions), then run the
# suite; the benchmark extra brings the peers (Numba) whose evaluators the suite runs once. The evaluation tests run a second time on the portable build of the
# interpreter, which the module otherwise passes over on processors with AVX2, and the
# vector-math tests once more with the AVX2 entry points, which processors with AVX-512
# pass over.
EVAL_TESTS = tests/test_ops.py tests/test_run.py tests/test_functions.py tests/test_complex.py tests/test_complex_functions.py \
	tests/test_fused.py \
	tests/test_vector_math.py
# The accurate vector-math tier needs SLEEF at build time: `make test` installs
# libsleef-dev where it can (as root, with apt-get, when no sleef.h is found) and then
# runs the vector-math tests once more on a build without SLEEF, where the package
# falls back to the C library.
NO_SLEEF_BUILD = build/no-sleef
NO_SLEEF_TESTS = tests/test_vector_math.py tests/test_compiler_numpy.py

test: $(VENV)/build-deps.stamp sleef ## install the package with its extras and run the suite
	$(PIP_INSTALL) ".[test,dask,pandas,bench,native]" "dask[dataframe]>=2023.4"
	$(PYTEST) tests
	TARQUIL_ISA=baseline $(PYTEST) -q $(EVAL_TESTS)
	TARQUIL_ISA=avx2 $(PYTEST) -q tests/test_vector_math.py
	$(call build_tree,$(NO_SLEEF_BUILD),-DTARQUIL_SLEEF=OFF)
	PYTHONPATH=$(CURDIR)/$(NO_SLEEF_BUILD)/site $(PYTEST) -q -p no:cacheprovider $(NO_SLEEF_TESTS)

# Never fails: without root or apt-get the build goes on without SLEEF.
sleef: ## install libsleef-dev where possible (as root, with apt-get)
	@if [ -z "$$(ls /usr/include/sleef.h /usr/include/*/sleef.h /usr/local/include/sleef.h 2>/dev/null)" ] \
		&& [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
		echo "installing libsleef-dev"; \
		(apt-get install -y -q libsleef-dev || (apt-get update -q && apt-get install -y -q libsleef-dev)) \
			>/dev/null 2>&1 || echo "libsleef-dev is not available: building without SLEEF"; \
	fi

# Install the package from this checkout and take the short tour: a few expressions on
# 10 million elements by NumPy and by Tarquil, with times, extra memory and agreement.
# Like `make test`, it installs libsleef-dev first where it can (`sleef` above).
demo: $(VENV)/build-deps.stamp sleef ## a short tour: a few expressions by NumPy and by Tarquil
	$(PIP_INSTALL) ".[native]"
	$(PYTHON) bench/demo.py

# The full benchmark suite against NumPy, Numba and the C++ triad; results, tables and
# plots go to bench/results. BENCH_ARGS passes options, for example
# BENCH_ARGS="--max-size 1e7" or "--cases abc sincos"; `make bench-quick` is --quick.
BENCH_ARGS ?=
bench: $(VENV)/build-deps.stamp ## the full benchmark suite (BENCH_ARGS passes options)
	$(PIP_INSTALL) ".[bench]"
	$(PYTHON) bench/run.py $(BENCH_ARGS)

bench-quick: $(VENV)/build-deps.stamp ## the benchmark suite with --quick
	$(PIP_INSTALL) ".[bench]"
	$(PYTHON) bench/run.py --quick $(BENCH_ARGS)

# The functions table alone (bench/bench_functions.py): every function per type and
# vector-math tier against NumPy's ufunc, on one thread and on all cores; FUNCTIONS_ARGS
# passes options, for example FUNCTIONS_ARGS="--sizes 1e7 --functions sin exp".
FUNCTIONS_ARGS ?=
bench-functions: $(VENV)/build-deps.stamp ## the functions table against NumPy (FUNCTIONS_ARGS passes options)
	$(PIP_INSTALL) .
	$(PYTHON) bench/bench_functions.py $(FUNCTIONS_ARGS)

# Native code against the interpreter and Numba's loops (bench/bench_native.py), on one
# thread and on all cores; NATIVE_ARGS passes options, for example NATIVE_ARGS="--quick".
NATIVE_ARGS ?=
bench-native: $(VENV)/build-deps.stamp ## native code against the interpreter and Numba (NATIVE_ARGS passes options)
	$(PIP_INSTALL) ".[bench,native]"
	$(PYTHON) bench/bench_native.py $(NATIVE_ARGS)

# The documentation site: Sphinx with the docs extra (pydata-sphinx-theme, numpydoc,
# MyST) over the installed package, into docs/_build/html, every warning an error and
# every reference to our own objects resolved. The API reference and the core
# module's tables are read from the package, so the package is installed first (the
# build tree persists, so after `make test` nothing is compiled again). Nothing is
# fetched: the links into NumPy, pandas, Dask and Python resolve through the lists of
# docs/_inventories. Every build reads every page again (-E), a few seconds. DOCS_ARGS
# passes options to sphinx-build.
DOCS_ARGS ?=
docs: $(VENV)/build-deps.stamp ## the documentation site into docs/_build/html
	$(PIP_INSTALL) ".[docs]"
	rm -rf docs/generated
	PYTHONSAFEPATH=1 $(PYTHON) -m sphinx -b html -E -W --keep-going -n -q $(DOCS_ARGS) docs docs/_build/html
	@echo "docs: docs/_build/html/index.html"

# Checks the built site (docs/check_site.py): every internal link resolves, and the
# index, the API reference and a guide page render in headless Chromium without a
# console error, with screenshots in docs/_build/screenshots. The browser is Debian's
# chromium, installed where it can be (as root, with apt-get); without it the browser
# part is skipped with a message.
docs-check: chromium ## the built site's links, and pages in headless Chromium
	$(PYTHON) docs/check_site.py docs/_build/html

# Never fails: without root or apt-get the check goes on without a browser.
chromium:
	@if ! command -v chromium >/dev/null 2>&1 && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
		echo "installing chromium"; \
		(apt-get install -y -q --no-install-recommends chromium fonts-dejavu-core || \
			(apt-get update -q && apt-get install -y -q --no-install-recommends chromium fonts-dejavu-core)) \
			>/dev/null 2>&1 || echo "chromium is not available: the pages are not opened in a browser"; \
	fi

# The tables and plots of the last `make bench` (bench/results) onto the Benchmarks
# page of the site.
docs-bench: ## the last benchmark run's tables and plots onto the site's Benchmarks page
	@test -f bench/results/bench.md || { echo "docs-bench: no bench/results/bench.md; run make bench first" >&2; exit 1; }
	cp bench/results/bench.md bench/results/speedup.png bench/results/threads.png \
		bench/results/bandwidth.png docs/bench-results/

# Per-call overheads of small calls against NumPy (bench/bench_calls.py), one thread,
# cache hits; CALLS_ARGS passes options, for example CALLS_ARGS="--sizes 10 1e3".
CALLS_ARGS ?=
bench-calls: $(VENV)/build-deps.stamp ## per-call overheads of small calls against NumPy (CALLS_ARGS passes options)
	$(PIP_INSTALL) ".[bench]"
	$(PYTHON) bench/bench_calls.py $(CALLS_ARGS)

# Build tree shared by the sanitizer and development targets: configure, build and
# stage the package (Python files plus the extension) under $(1)/site.
define build_tree
	$(PYTHON) -m pip install "numpy>=2" cmake ninja pytest
	$(PYTHON) -m cmake -S . -B $(1) -G Ninja -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)') $(2)
	$(PYTHON) -m cmake --build $(1)
	rm -rf $(1)/site && mkdir -p $(1)/site/tarquil
	cd tarquil && find . \( -name '*.py' -o -name '*.pyi' -o -name py.typed \) -exec cp --parents {} $(abspath $(1))/site/tarquil/ \;
	cp $(1)/interpreter*.so $(1)/site/tarquil/
endef

# The same suite against a build with AddressSanitizer and UBSan. The sanitizer
# runtime is preloaded into Python; leak detection is off for the interpreter itself,
# and Python's small-object allocator is bypassed so that every array is checked.
test-asan: $(PYTHON) ## the suite against a build with AddressSanitizer and UBSan
	$(call build_tree,$(SAN_BUILD),-DTARQUIL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
	PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/site $(PYTEST) -p no:cacheprovider tests

# The fuzzer against the sanitizer build for FUZZ_SECONDS (default half an hour). The
# case being run is kept in build/fuzz-last-case.json; replay it with
# `python tests/fuzz.py --replay build/fuzz-last-case.json`.
FUZZ_SECONDS ?= 1800
fuzz: $(PYTHON) ## the fuzzer against the sanitizer build for FUZZ_SECONDS
	$(call build_tree,$(SAN_BUILD),-DTARQUIL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
	PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/site $(PYTHON) -P tests/fuzz.py --seconds $(FUZZ_SECONDS) \
		--last-case build/fuzz-last-case.json

# The fuzzer as CI runs it, against the sanitizer build that test-asan leaves (it is not
# built again): one process per available core, up to 8, each with its own seed, for
# five minutes of fuzzing in all and at least a minute each. Failing cases are kept in
# build/fuzz-ci, each with the command that replays it. FUZZ_CI_ARGS passes options
# to tests/fuzz_parallel.py, for example FUZZ_CI_ARGS="--seed 7".
.PHONY: fuzz-ci
FUZZ_CI_ARGS ?=
fuzz-ci: ## the fuzzer as CI runs it, on the build test-asan leaves
	@test -d $(SAN_BUILD)/site || { echo "fuzz-ci: no sanitizer build; run make test-asan first" >&2; exit 1; }
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
	PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/site $(PYTHON) -P tests/fuzz_parallel.py \
		--total-seconds 300 --min-seconds 60 --out-dir build/fuzz-ci $(FUZZ_CI_ARGS)

# Incremental optimised build for development: `make dev-test` runs the suite on it.
dev: $(PYTHON) ## incremental optimised build staged in build/dev/site
	$(call build_tree,$(DEV_BUILD),)

dev-test: dev ## the suite on the development build
	PYTHONPATH=$(CURDIR)/$(DEV_BUILD)/site $(PYTEST) tests

# Show which full-block opcode handlers of each interpreter build use packed SIMD code.
vec-report: dev ## which opcode handlers of each build use packed SIMD code
	PYTHONPATH=$(CURDIR)/$(DEV_BUILD)/site $(PYTHON) -P bench/vector_report.py $(DEV_BUILD)/interpreter*.so

# A quick part of the suite on other CPython versions, each in its own environment
# and build tree under build/py<version>. The package is always built against NumPy 2's
# headers; "3.11:1.26" then runs the tests with NumPy 1.26 instead, and "3.10:1.23"
# with the oldest NumPy the package supports. pyenv finds the interpreters; a version
# it does not have is skipped with a message. Every version runs even when an earlier
# one fails; the target fails at the end, with a summary of the versions that failed.
VERSIONS ?= 3.12 3.13 3.11:1.26 3.10:1.23
VERSION_TESTS = tests/test_package.py tests/test_module.py tests/test_construct.py \
	tests/test_run.py tests/test_threads.py tests/test_readme.py
test-versions: ## a quick part of the suite on other CPython versions (VERSIONS)
	@passed=; failed=; skipped=; \
	for entry in $(VERSIONS); do \
	    v=$${entry%%:*}; numpy=$${entry#$$v}; numpy=$${numpy#:}; \
	    if ! command -v pyenv >/dev/null; then \
	        echo "test-versions: pyenv is not on PATH: CPython $$v skipped"; \
	        skipped="$$skipped $$entry"; continue; \
	    fi; \
	    prefix=$$(pyenv prefix $$v 2>/dev/null) || prefix=; \
	    if [ -z "$$prefix" ] || [ ! -x "$$prefix/bin/python$$v" ]; then \
	        echo "test-versions: CPython $$v is not installed with pyenv (pyenv install $$v): skipped"; \
	        skipped="$$skipped $$entry"; continue; \
	    fi; \
	    dir=build/py$$v; py=$$dir/venv/bin/python; \
	    echo "test-versions: CPython $$v from $$prefix$${numpy:+, tests with NumPy $$numpy}"; \
	    if { [ -x $$py ] || { "$$prefix/bin/python$$v" -m venv $$dir/venv && $$py -m pip install --upgrade pip; }; } \
	        && $$py -m pip install $(BUILD_DEPS) \
	        && $$py -m pip install -v --no-build-isolation --config-settings=build-dir=$$dir/cmake ".[test]" \
	        && { [ -z "$$numpy" ] || $$py -m pip install "numpy==$$numpy.*"; } \
	        && PYTHONSAFEPATH=1 $$py -m pytest -q -p no:cacheprovider $(VERSION_TESTS); then \
	        passed="$$passed $$entry"; \
	    else \
	        echo "test-versions: CPython $$entry failed"; failed="$$failed $$entry"; \
	    fi; \
	done; \
	echo "test-versions: passed:$${passed:- none}; skipped:$${skipped:- none}; failed:$${failed:- none}"; \
	[ -z "$$failed" ]

# ruff over the code, mypy over the package and, once pyproject.toml holds its
# [tool.importlinter] contract, lint-imports over the layers of the package. The tools
# come from the package's lint extra, installed into the environment without building
# the package; lint-imports reads the imports of the checkout's own sources.
define LINT_EXTRA
try:
    import tomllib
except ImportError:  # Python 3.10: the copy vendored in pip
    from pip._vendor import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["lint"]))
endef
export LINT_EXTRA
$(VENV)/lint-deps.stamp: pyproject.toml | $(PYTHON)
	$(PYTHON) -c "$$LINT_EXTRA" | xargs -d '\n' $(PYTHON) -m pip install -q
	touch $@

lint: $(VENV)/lint-deps.stamp ## ruff, mypy over the package and the import layers (lint-imports)
	$(PYTHON) -m ruff check .
	$(PYTHON) -m mypy
	@if grep -q '^\[tool\.importlinter\]' pyproject.toml; then \
		echo "PYTHONPATH=$(CURDIR) $(VENV)/bin/lint-imports"; \
		PYTHONPATH=$(CURDIR) $(VENV)/bin/lint-imports; \
	else \
		echo "lint: pyproject.toml has no [tool.importlinter] contract: the import layers are not checked"; \
	fi

clean: ## remove the build trees and the environment
	rm -rf build $(VENV) docs/_build docs/generated docs/reference.rst
