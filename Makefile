PYTHON ?= python3
PYTEST = $(PYTHON) -P -m pytest
SAN_BUILD = build/asan
DEV_BUILD = build/dev

.PHONY: test sleef demo bench bench-quick test-asan fuzz dev dev-test vec-report clean

# Install the package with its test and Dask extras from this checkout, then run the
# suite. The evaluation tests run a second time on the portable build of the
# interpreter, which the module otherwise passes over on processors with AVX2, and the
# vector-math tests once more with the AVX2 entry points, which processors with AVX-512
# pass over.
EVAL_TESTS = tests/test_ops.py tests/test_run.py tests/test_functions.py tests/test_complex_functions.py \
	tests/test_vector_math.py
# The accurate vector-math tier needs SLEEF at build time: `make test` installs
# libsleef-dev where it can (as root, with apt-get, when no sleef.h is found) and then
# runs the vector-math tests once more on a build without SLEEF, where the package
# falls back to the C library.
NO_SLEEF_BUILD = build/no-sleef
NO_SLEEF_TESTS = tests/test_vector_math.py tests/test_compiler_numpy.py

test: sleef
	$(PYTHON) -m pip install --quiet ".[test,dask]"
	$(PYTEST) tests
	TARQUIL_ISA=baseline $(PYTEST) -q $(EVAL_TESTS)
	TARQUIL_ISA=avx2 $(PYTEST) -q tests/test_vector_math.py
	$(call build_tree,$(NO_SLEEF_BUILD),-DTARQUIL_SLEEF=OFF)
	PYTHONPATH=$(CURDIR)/$(NO_SLEEF_BUILD)/site $(PYTEST) -q -p no:cacheprovider $(NO_SLEEF_TESTS)

# Never fails: without root or apt-get the build goes on without SLEEF.
sleef:
	@if [ -z "$$(ls /usr/include/sleef.h /usr/include/*/sleef.h /usr/local/include/sleef.h 2>/dev/null)" ] \
		&& [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
		echo "installing libsleef-dev"; \
		(apt-get install -y -q libsleef-dev || (apt-get update -q && apt-get install -y -q libsleef-dev)) \
			>/dev/null 2>&1 || echo "libsleef-dev is not available: building without SLEEF"; \
	fi

# Install the package from this checkout and take the short tour: a few expressions on
# 10 million elements by NumPy and by Tarquil, with times, extra memory and agreement.
demo:
	$(PYTHON) -m pip install --quiet .
	$(PYTHON) bench/demo.py

# The full benchmark suite against NumPy, Numba and the C++ triad; results, tables and
# plots go to bench/results. BENCH_ARGS passes options, for example
# BENCH_ARGS="--max-size 1e7" or "--cases abc sincos"; `make bench-quick` is --quick.
BENCH_ARGS ?=
bench:
	$(PYTHON) -m pip install --quiet ".[bench]"
	$(PYTHON) bench/run.py $(BENCH_ARGS)

bench-quick:
	$(PYTHON) -m pip install --quiet ".[bench]"
	$(PYTHON) bench/run.py --quick $(BENCH_ARGS)

# Build tree shared by the sanitizer and development targets: configure, build and
# stage the package (Python files plus the extension) under $(1)/site.
define build_tree
	$(PYTHON) -m pip install --quiet "numpy>=2" cmake ninja pytest
	$(PYTHON) -m cmake -S . -B $(1) -G Ninja -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)') $(2)
	$(PYTHON) -m cmake --build $(1)
	rm -rf $(1)/site && mkdir -p $(1)/site/tarquil
	cp tarquil/*.py $(1)/site/tarquil/
	cp $(1)/interpreter*.so $(1)/site/tarquil/
endef

# The same suite against a build with AddressSanitizer and UBSan. The sanitizer
# runtime is preloaded into Python; leak detection is off for the interpreter itself,
# and Python's small-object allocator is bypassed so that every array is checked.
test-asan:
	$(call build_tree,$(SAN_BUILD),-DTARQUIL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
	PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/site $(PYTEST) -p no:cacheprovider tests

# The fuzzer against the sanitizer build for FUZZ_SECONDS (default half an hour). The
# case being run is kept in build/fuzz-last-case.json; replay it with
# `python tests/fuzz.py --replay build/fuzz-last-case.json`.
FUZZ_SECONDS ?= 1800
fuzz:
	$(call build_tree,$(SAN_BUILD),-DTARQUIL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
	PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/site $(PYTHON) -P tests/fuzz.py --seconds $(FUZZ_SECONDS) \
		--last-case build/fuzz-last-case.json

# Incremental optimised build for development: `make dev-test` runs the suite on it.
dev:
	$(call build_tree,$(DEV_BUILD),)

dev-test: dev
	PYTHONPATH=$(CURDIR)/$(DEV_BUILD)/site $(PYTEST) tests

# Show which full-block opcode handlers of each interpreter build use packed SIMD code.
vec-report: dev
	PYTHONPATH=$(CURDIR)/$(DEV_BUILD)/site $(PYTHON) -P bench/vector_report.py $(DEV_BUILD)/interpreter*.so

clean:
	rm -rf build
