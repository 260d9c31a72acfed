# The two commands a newcomer needs: `make demo` and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# Extra CMake settings of the build directory (the sanitizer build sets its own).
CMAKE_ARGS ?=

.PHONY: all deps build demo test test-plain test-sanitize test-tsan bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

# The suite plain, then with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the thread tests under ThreadSanitizer, one after the other.
test:
	@$(MAKE) --no-print-directory test-plain
	@$(MAKE) --no-print-directory test-sanitize
	@$(MAKE) --no-print-directory test-tsan

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	@$(MAKE) --no-print-directory build BUILD=$(BUILD_SAN) CMAKE_ARGS=-DDRIFTSEG_SANITIZE=ON
	cd $(BUILD_SAN) && ctest --output-on-failure -j $(JOBS)

test-tsan:
	@$(MAKE) --no-print-directory build BUILD=$(BUILD_TSAN) CMAKE_ARGS=-DDRIFTSEG_TSAN=ON
	cd $(BUILD_TSAN) && ctest --output-on-failure -j $(JOBS) -L threads

# The speed table (bench/README.md): one process, best of three, data from
# driftseg-simulate; takes several minutes. BENCH_ARGS adds options.
bench: build
	$(BUILD)/bench_speed --dir $(BUILD)/bench-out $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) demo-out
