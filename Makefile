# The two commands a newcomer needs: `make demo` and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# Extra CMake settings of the build directory (the sanitizer build sets its own).
CMAKE_ARGS ?=

.PHONY: all deps build demo test test-plain test-sanitize clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

# The suite plain, then with AddressSanitizer and UndefinedBehaviorSanitizer,
# one after the other.
test:
	@$(MAKE) --no-print-directory test-plain
	@$(MAKE) --no-print-directory test-sanitize

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	@$(MAKE) --no-print-directory build BUILD=$(BUILD_SAN) CMAKE_ARGS=-DDRIFTSEG_SANITIZE=ON
	cd $(BUILD_SAN) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) demo-out
