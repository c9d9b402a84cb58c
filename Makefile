# The README's commands: `make run` and `make test` work on a fresh Debian 12 machine as root.
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
ADDR ?= 127.0.0.1:8088

.PHONY: all deps build run test test-sanitize bench fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Until the browser interface lands, the program's main job is showing the identity.
run: build
	$(BUILD)/hyldrex-demo whoami

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHYLDREX_SANITIZE=ON -DHYLDREX_BENCH=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS, built with clang, ASan and UBSan.
FUZZ_SECONDS ?= 30
fuzz:
	@scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHYLDREX_FUZZ=ON -DHYLDREX_SANITIZE=ON
	cmake --build build-fuzz -j $(JOBS)
	for f in build-fuzz/fuzz_*; do $$f -max_total_time=$(FUZZ_SECONDS) -max_len=70000 || exit 1; done

bench: build
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz
