# Thin wrapper over CMake presets. The two commands a new machine needs: make demo, make test.
JOBS ?= $(shell nproc)
PRESET ?= release

.PHONY: all deps configure build test demo docs bench fuzz fuzz-long asan tsan install deb clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Every label (unit, integration, interop, gui), then a short run of every fuzz target.
test: build
	ctest --preset $(PRESET) -j $(JOBS)
	$(MAKE) fuzz FUZZ_SECONDS=$${FUZZ_SECONDS:-10}

# The integration and interop labels three times over on two cores (STRESS_CPUS) that busy
# loops keep loaded; it must pass as the plain run does.
STRESS_CPUS ?= 0,1
test-stress: build
	bash scripts/test-stress.sh $(PRESET) $(STRESS_CPUS)

demo: build
	bash scripts/demo.sh build/$(PRESET)

# The reference manual from the headers, the guide as its main page: build/docs/html/index.html.
# Installs only what it needs (scripts/deps/docs.txt), not the build's and the tests' packages.
docs:
	bash scripts/install-deps.sh --only docs
	rm -rf build/docs && mkdir -p build/docs
	doxygen docs/Doxyfile
	/usr/bin/python3 scripts/check-docs.py build/docs

bench: configure
	bash scripts/install-deps.sh bench
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS) --target bench_all
	bash scripts/bench.sh build/$(PRESET)

FUZZ_SECONDS ?= 10
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_all
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

fuzz-long:
	$(MAKE) fuzz FUZZ_SECONDS=600

# The sanitizer presets build neither the Qt demo nor the benchmarks, and their test presets leave
# out the tests that need what they do not build: the demo script, and the installed packages and
# their consumers (a consumer built without -fsanitize cannot link a sanitized library).
asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

install: build
	cmake --install build/$(PRESET) --prefix $(or $(PREFIX),/usr/local)

# Debian packages (runtime library, -dev, tools) from the build tree, with CPack: build/deb/*.deb.
deb: build
	cpack --config build/$(PRESET)/CPackConfig.cmake -B build/deb
	rm -rf build/deb/_CPack_Packages

clean:
	rm -rf build
