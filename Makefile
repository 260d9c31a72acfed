# The two commands a newcomer needs: `make demo` and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# Extra CMake settings of the build directory (the sanitizer build sets its own).
CMAKE_ARGS ?=
# libFuzzer targets (tests/fuzz/*.cpp), built by clang++ in a directory of
# their own; `make fuzz` runs each for FUZZ_SECONDS, `make test` for
# FUZZ_SMOKE_SECONDS.
BUILD_FUZZ         ?= build-fuzz
FUZZ_SECONDS       ?= 60
FUZZ_SMOKE_SECONDS ?= 10
FUZZ_TARGETS       := $(sort $(basename $(notdir $(wildcard tests/fuzz/*.cpp))))

.PHONY: all deps build demo test test-plain test-sanitize test-tsan test-fuzz-smoke fuzz fuzz-build bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

# The suite plain, then with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the thread tests under ThreadSanitizer, then a short run of every fuzz
# target when clang++ is there, one after the other.
test:
	@$(MAKE) --no-print-directory test-plain
	@$(MAKE) --no-print-directory test-sanitize
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz-smoke

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	@$(MAKE) --no-print-directory build BUILD=$(BUILD_SAN) CMAKE_ARGS=-DDRIFTSEG_SANITIZE=ON
	cd $(BUILD_SAN) && ctest --output-on-failure -j $(JOBS)

test-tsan:
	@$(MAKE) --no-print-directory build BUILD=$(BUILD_TSAN) CMAKE_ARGS=-DDRIFTSEG_TSAN=ON
	cd $(BUILD_TSAN) && ctest --output-on-failure -j $(JOBS) -L threads

# The speed table (bench/README.md): one process, best of three, data from
# driftseg-simulate; with the accel table (plain EM against -accel squarem, and
# CBS when R has DNAcopy) it takes about twenty minutes. BENCH_ARGS adds options.
# Then, when driftseg-mpi is built, the table of runs over MPI (bench_mpi,
# BENCH_MPI_ARGS; some ten minutes more).
bench: build
	$(BUILD)/bench_speed --dir $(BUILD)/bench-out $(BENCH_ARGS)
	@if [ -x $(BUILD)/bench_mpi ]; then $(BUILD)/bench_mpi --dir $(BUILD)/bench-out $(BENCH_MPI_ARGS); fi

test-fuzz-smoke:
	@if command -v clang++ >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS); \
	else \
	  echo "make test: no clang++, so the fuzz targets are not run (scripts/install-deps installs it)"; \
	fi

fuzz-build: deps
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
	  -DDRIFTSEG_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	@scripts/fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_FUZZ) demo-out
