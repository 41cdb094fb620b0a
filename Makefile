# make demo   - set up everything and run the quickstart tour
# make test   - set up everything and run the whole test suite (C++ and Python)
# make bench  - benchmarks against pandas / scikit-learn (python bench/run.py [name])
# make test-asan - the Python suite against an AddressSanitizer/UBSan build (part of make test)
# make fuzz   - the state and hostile-table searches for longer (FUZZ_EXAMPLES=...)
#
# Both set-up paths are safe to run again: system packages are installed only
# when missing, the virtual environment is reused and the build is incremental.

SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
PYTHON ?= python3
SYSTEM_PACKAGES := g++ make libopenblas-dev liblapacke-dev libtbb-dev libsvm-dev libgtest-dev
CPP_BUILD := build/cpp-tests
ASAN_BUILD := build/asan
FUZZ_EXAMPLES ?= 50000

.PHONY: demo test bench system-deps venv install cpp-test py-test test-asan fuzz clean

demo: install
	$(PY) examples/quickstart.py

test: install cpp-test py-test test-asan

bench: install
	$(PY) -m pip install --quiet scikit-learn pandas
	$(PY) bench/run.py $(BENCH)

system-deps:
	@missing=""; \
	for p in $(SYSTEM_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if ! $(PYTHON) -c 'import venv, ensurepip' >/dev/null 2>&1; then missing="$$missing python3-venv"; fi; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then \
	    echo "error: missing system packages:$$missing"; \
	    echo "       run as root, or install them with: sudo apt-get install$$missing"; \
	    exit 1; \
	  fi; \
	  echo "installing system packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(PY): | system-deps
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

venv: system-deps $(PY)

install: venv
	$(PY) -m pip install --quiet cmake ninja
	$(PY) -m pip install --quiet ".[test]"

cpp-test: venv
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B $(CPP_BUILD) -G Ninja -DTESMO_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE="$(abspath $(PY))" >/dev/null
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build $(CPP_BUILD) --target tesmo_cpp_tests
	$(CPP_BUILD)/tesmo_cpp_tests --gtest_brief=1

py-test: install
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider .

# The extension with ASan and UBSan, run by the same interpreter with the ASan
# runtime preloaded. CPython itself keeps memory until exit, so leak reports
# are off; the leak test of the suite watches memory instead.
test-asan: install
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B $(ASAN_BUILD) -G Ninja -DTESMO_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(abspath $(PY))" >/dev/null
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build $(ASAN_BUILD) --target tesmo_ext
	cd tests && PYTHONPATH="$(abspath $(ASAN_BUILD))/stage" \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  TESMO_SANITIZED=1 ../$(PY) -m pytest -q -p no:cacheprovider .

fuzz: install
	cd tests && FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) HOSTILE_EXAMPLES=$(FUZZ_EXAMPLES) FUZZ_RANDOM=1 \
	  ../$(PY) -m pytest -q -p no:cacheprovider test_fuzz_state.py test_hostile.py

clean:
	rm -rf build
