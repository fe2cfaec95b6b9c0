# Set-up commands: `make demo` and `make test` install what is missing, build, and run.
PYTHON ?= python3
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= 2
PYBIND11_DIR = $(shell $(PYTHON) -c 'import pybind11; print(pybind11.get_cmake_dir())' 2>/dev/null)
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release -Dpybind11_DIR=$(PYBIND11_DIR) -DPython_EXECUTABLE=$(shell command -v $(PYTHON))

.PHONY: all deps build test test-cpp test-asan test-python demo bench clean

all: build

# Installs only what is missing: GoogleTest from Debian, the build and test tools from PyPI.
deps:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "installing libgtest-dev"; \
	  (apt-get update -qq && apt-get install -y -qq libgtest-dev) || \
	  (sudo apt-get update -qq && sudo apt-get install -y -qq libgtest-dev); \
	fi
	@$(PYTHON) -c 'import pybind11, sys; sys.exit(int(pybind11.version_info[0] < 3))' 2>/dev/null || $(PYTHON) -m pip install -q 'pybind11>=3'
	@$(PYTHON) -c 'import scikit_build_core' 2>/dev/null || $(PYTHON) -m pip install -q scikit-build-core
	@$(PYTHON) -c 'import numpy' 2>/dev/null || $(PYTHON) -m pip install -q numpy
	@$(PYTHON) -c 'import pytest' 2>/dev/null || $(PYTHON) -m pip install -q pytest
	@$(PYTHON) -c 'import mypy' 2>/dev/null || $(PYTHON) -m pip install -q mypy
	@command -v cmake >/dev/null 2>&1 || $(PYTHON) -m pip install -q cmake

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTULMO_SANITIZE=ON -DTULMO_BUILD_PYTHON=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python test-asan

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) examples/demo.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
