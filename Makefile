# The commands a person types. Every target sets up what it needs itself.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV   := .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip --disable-pip-version-check -q
JOBS   ?= 2
SAN_BUILD := build/sanitize

# The venv's own CMake, CTest and Ninja (from PyPI): no system copy is assumed.
CMAKE  := $(VENV)/bin/cmake
CTEST  := $(VENV)/bin/ctest

SOURCES := $(wildcard src/*.cpp src/*.hpp src/simd/*.cpp src/simd/*.hpp src/*.map stubs/*.pyi) CMakeLists.txt pyproject.toml

.PHONY: test demo demo-images demo-sequence bench venv build cpp-test py-test sanitize \
	sanitize-threads test-aarch64 test-cpus test-clang check-symbols fuzz clean gtest clang wheel \
	test-wheel

# `make test CXX=clang++` builds the module and the C++ tests with Clang; each
# compiler keeps its own build trees and install stamp.
ifeq ($(strip $(CXX)),)
CXX := g++
endif
COMPILER := $(notdir $(firstword $(CXX)))
export CXX
CPP_BUILD := build/cpp$(if $(filter g++ c++,$(COMPILER)),,-$(COMPILER))

$(PY):
	@py=$$(scripts/find-python312) || exit 1; \
	echo "creating $(VENV) with $$py"; \
	"$$py" -m venv $(VENV)

# One stamp per requirement group of pyproject.toml: "build" is the build
# system's, the others are its optional-dependency groups.
$(VENV)/.deps-%: pyproject.toml scripts/requirements | $(PY)
	$(PY) scripts/requirements $* > $@.txt
	$(PIP) install -r $@.txt
	@touch $@

venv: $(VENV)/.deps-build $(VENV)/.deps-test $(VENV)/.deps-cluster

# Installs the extension into the venv; scikit-build-core keeps its build tree
# under build/ so a rebuild only recompiles what changed.
$(VENV)/.installed-$(COMPILER): $(VENV)/.deps-build $(SOURCES)
	@rm -f $(VENV)/.installed-*
	$(PIP) install --no-build-isolation --no-deps \
	  $(if $(filter g++ c++,$(COMPILER)),,--config-settings=build-dir=build/$(COMPILER)-{wheel_tag}) .
	@touch $@

build: $(VENV)/.installed-$(COMPILER)

gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "GoogleTest headers missing: installing Debian's libgtest-dev"; \
	  if [ "$$(id -u)" = 0 ]; then apt-get update -qq && apt-get install -y -qq libgtest-dev; \
	  else sudo apt-get update -qq && sudo apt-get install -y -qq libgtest-dev; fi \
	  || { echo "error: could not install libgtest-dev (needs root or sudo)"; exit 1; }; \
	fi

clang:
	@command -v clang++ >/dev/null || { echo "clang++ missing: installing Debian's clang"; \
	  if [ "$$(id -u)" = 0 ]; then apt-get update -qq && apt-get install -y -qq clang; \
	  else sudo apt-get update -qq && sudo apt-get install -y -qq clang; fi \
	  || { echo "error: could not install clang (needs root or sudo)"; exit 1; }; }

cpp-test: gtest $(VENV)/.deps-build
	$(CMAKE) -S . -B $(CPP_BUILD) -DKESTRINE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release > /dev/null
	$(CMAKE) --build $(CPP_BUILD) -j $(JOBS)
	$(CTEST) --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

py-test: build venv
	$(PY) -m pytest

test: cpp-test py-test check-symbols test-clang sanitize sanitize-threads

# No function compiled for one instruction set may be linked in place of
# another's: the target objects at -O0 and -O2, with GCC and Clang.
check-symbols: $(VENV)/.deps-build clang
	CMAKE=$(CMAKE) JOBS=$(JOBS) scripts/check-target-symbols g++ clang++

# The C++ tests with Clang, and its module's results against the venv's.
test-clang: build venv clang
	CMAKE=$(CMAKE) JOBS=$(JOBS) PYTHON=$(PY) scripts/test-clang

# The C++ tests and the whole pytest suite again, against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize).
sanitize: venv gtest
	CXX=g++ JOBS=$(JOBS) PYTHON=$(PY) BUILD=$(SAN_BUILD) scripts/sanitize

# The threaded C++ tests against a ThreadSanitizer build (build/tsan).
sanitize-threads: gtest $(VENV)/.deps-build
	CXX=g++ JOBS=$(JOBS) BUILD=build/tsan CMAKE=$(CMAKE) scripts/sanitize-threads

# The C++ tests cross-built for aarch64 and run under qemu (the portable path).
test-aarch64: $(VENV)/.deps-build
	CMAKE=$(CMAKE) JOBS=$(JOBS) scripts/test-aarch64

# The C++ tests and every function's result bits on emulated CPUs without
# AVX-512 (qemu-x86_64 -cpu max and Nehalem), Release and -O0 builds.
test-cpus: build venv gtest
	CMAKE=$(CMAKE) JOBS=$(JOBS) PYTHON=$(PY) CPP_BUILD=$(CPP_BUILD) scripts/test-cpus

# The sdist and, from it, the portable wheels into dist/: CPython 3.12 on
# x86_64 and aarch64 Linux with glibc 2.17 or newer (zig's C++ compiler,
# auditwheel's manylinux_2_17 tag). Rebuilt when a file the sdist takes changes.
WHEEL_STAMP := build/wheels/.built
$(WHEEL_STAMP): $(VENV)/.deps-build $(VENV)/.deps-wheel $(SOURCES) README.md LICENSE \
		scripts/build-wheels scripts/zig-toolchain
	JOBS=$(JOBS) PYTHON=$(PY) scripts/build-wheels
	@touch $@

wheel: $(WHEEL_STAMP)

# The wheels as a user gets them (a fresh venv without a compiler, the whole
# Python suite, the same bits as the source build), and the C++ tests built by
# the wheels' toolchain, natively and for aarch64 under qemu.
test-wheel: wheel build venv
	JOBS=$(JOBS) PYTHON=$(PY) scripts/test-zig-cpp x86_64 aarch64
	PYTHON=$(PY) scripts/test-wheel

# A longer fuzzing campaign under the sanitizers. KESTRINE_FUZZ_EXAMPLES sets the
# examples per function (default 20000), KESTRINE_FUZZ_SEED another fixed seed.
fuzz: venv gtest
	CXX=g++ KESTRINE_FUZZ_EXAMPLES=$${KESTRINE_FUZZ_EXAMPLES:-20000} JOBS=$(JOBS) PYTHON=$(PY) BUILD=$(SAN_BUILD) \
	  scripts/sanitize tests/python/test_fuzz.py --hypothesis-show-statistics

demo: build $(VENV)/.deps-demo
	$(PY) -m examples.demo

# Speckle images rendered per camera, 2-D DIC on each, then the module.
demo-images: build $(VENV)/.deps-demo
	$(PY) -m examples.images

# A load sequence, one task per frame, on a Dask cluster (an embedded one by
# default; SCHEDULER=tcp://host:8786 uses an existing one). Each run replaces
# the previous run's result files, and only those.
demo-sequence: build $(VENV)/.deps-demo $(VENV)/.deps-cluster
	$(PY) -m examples.sequence --overwrite $(if $(SCHEDULER),--scheduler $(SCHEDULER))

# Per-instruction-set kernel timings (C++), then the module against its baselines,
# then the standard deviations of the reconstructions and of the surface against Monte Carlo.
bench: build $(VENV)/.deps-bench gtest
	$(CMAKE) -S . -B $(CPP_BUILD) -DKESTRINE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release > /dev/null
	$(CMAKE) --build $(CPP_BUILD) -j $(JOBS) --target kernel_bench
	$(CPP_BUILD)/kernel_bench 1e5
	$(PY) benchmarks/run.py
	$(PY) benchmarks/uncertainty_surface.py
	$(PY) benchmarks/uncertainty.py

clean:
	rm -rf build dist $(VENV) *.egg-info
