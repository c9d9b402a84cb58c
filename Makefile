# The README's commands: `make run` and `make test` work on a fresh Debian 12 machine as root.
BUILD ?= build
SAN_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
ADDR ?= 127.0.0.1:8088
# Where `make run` keeps the profile, its key and the local relay's store:
# outside the checkout, private to the user.
DATA ?= $(HOME)/.local/share/hyldrex
RELAY_ADDR ?= 127.0.0.1:7777

.PHONY: all deps browser-deps build run test test-sanitize test-tsan soak bench fuzz clean

all: build

deps:
	@scripts/install-deps

# Chromium and the npm packages of the browser tests, for `make test` only.
browser-deps:
	@scripts/install-deps --browser

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The program's main job: the browser interface on $(ADDR) (opens the browser),
# with the profile in $(DATA) and a local relay on $(RELAY_ADDR) unless
# HYLDREX_RELAY names one.
run: build
	scripts/run-local "$(abspath $(BUILD))/hyldrex-demo" "$(ADDR)" "$(DATA)" "$(RELAY_ADDR)"

test: build browser-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHYLDREX_SANITIZE=ON -DHYLDREX_BENCH=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# The C++ tests under ThreadSanitizer. Reports go to files, so that those of the
# hyldrex-demo processes the end-to-end tests start are seen too (a test may end
# such a process by a signal, and its standard error is not printed); any report
# fails the run. tests/tsan.supp names the one false report it suppresses.
TSAN_REPORTS = $(abspath $(TSAN_BUILD))/tsan-reports
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHYLDREX_TSAN=ON -DHYLDREX_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp)" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS); status=$$?; \
	  if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then \
	    cat $(TSAN_REPORTS)/*; echo "test-tsan: ThreadSanitizer reports above (also in $(TSAN_REPORTS))" >&2; exit 1; \
	  fi; exit $$status

# The long relay soak: SOAK_CONNECTIONS connections for SOAK_SECONDS seconds,
# the relay killed SOAK_KILLS times, then the idle-limit probe; prints its figures.
SOAK_CONNECTIONS ?= 200
SOAK_SECONDS ?= 60
SOAK_KILLS ?= 2
# Then the same run with the relay's blobs in a local Redis Cluster (three
# primaries, three replicas, started for the run and stopped after it).
soak: build
	$(BUILD)/hyldrex-relay-soak --connections $(SOAK_CONNECTIONS) --seconds $(SOAK_SECONDS) --kills $(SOAK_KILLS) --idle-probe
	scripts/redis_cluster.py $(BUILD)/hyldrex-relay-soak --connections $(SOAK_CONNECTIONS) --seconds $(SOAK_SECONDS) --kills $(SOAK_KILLS) --redis '{nodes}'

# Each fuzz target for FUZZ_SECONDS, built with clang, ASan and UBSan. A target
# starts from its seeds in fuzz/corpus/NAME (read only) and writes what it finds
# to build-fuzz/corpus-NAME, kept between runs (crashing inputs go to build-fuzz/
# too); no input may take more than a minute, so the whole run ends by itself.
FUZZ_SECONDS ?= 30
fuzz:
	@scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHYLDREX_FUZZ=ON -DHYLDREX_SANITIZE=ON
	cmake --build build-fuzz -j $(JOBS)
	for f in build-fuzz/fuzz_*; do \
	  name=$${f#build-fuzz/fuzz_}; seeds=; \
	  if [ -d fuzz/corpus/$$name ]; then seeds=fuzz/corpus/$$name; fi; \
	  mkdir -p build-fuzz/corpus-$$name; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -max_len=70000 -timeout=60 -artifact_prefix=build-fuzz/ build-fuzz/corpus-$$name $$seeds || exit 1; \
	done

bench: build
	@scripts/install-deps --bench
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) build-fuzz
