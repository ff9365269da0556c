# The two commands: `make run` and `make test`. Both install what is missing first.
.PHONY: run test build bench lint fuzz bootstrap demo

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test

run: build
	$(RELEASE_DIR)/tavro-desktop

# The page is built and packed into the executable by the CMake build itself.
build: bootstrap
	scripts/configure $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTAVRO_TEST_BUILD=OFF
	cmake --build $(RELEASE_DIR) --target tavro-desktop -j $(JOBS)

test: bootstrap
	scripts/test

# The whole program against a local stand-in of the vendor's service (scripts/demo says how).
demo: bootstrap
	JOBS=$(JOBS) scripts/demo

# Benchmarks point the outside services at loopback stand-ins, so they use the test hooks, optimised.
# It ends with one table of each hot path against its baseline (scripts/bench-table); every bench
# leaves its results in build/bench/results.
BENCH_RESULTS := build/bench/results
# The page benches run a process a file (--pool=forks), as a page runs in one realm: the tests' VM contexts
# change what a baseline costs. The native benches run in three repetitions each, interleaved at random with
# the others', and the table reads their medians: the host's speed drifts over minutes, and one run of a path
# and one of its baseline at different moments read that drift as a change. A repetition has 0.15 s, so the
# timed benches take what they took in one run of the default half second (this library gives each
# repetition the whole minimum).
bench: bootstrap
	scripts/configure build/bench -DCMAKE_BUILD_TYPE=Release -DTAVRO_TEST_BUILD=ON
	cmake --build build/bench --target tavro_bench tavro-desktop tavro_e2e_vendor -j $(JOBS)
	rm -rf $(BENCH_RESULTS) && mkdir -p $(BENCH_RESULTS)
	TAVRO_BENCH_RESULTS=$(BENCH_RESULTS) scripts/with-postgres build/bench/tavro_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.15 --benchmark_display_aggregates_only=true --benchmark_out=$(BENCH_RESULTS)/native.json --benchmark_out_format=json
	cd frontend && npx --no-install vitest bench --run --pool=forks --dir ../bench/page --outputJson ../$(BENCH_RESULTS)/page.json
	bench/shell_run build/bench/tavro-desktop
	bench/chat_run build/bench/tavro-desktop
	TAVRO_BENCH_RESULTS=$(BENCH_RESULTS) node bench/browser_server_bench.mjs build/bench/tavro-desktop
	TAVRO_BENCH_RESULTS=$(BENCH_RESULTS) Resources/embedded-runtime/linux-x64/node/bin/node bench/dadod_frames_bench.mjs
	scripts/bench-table $(BENCH_RESULTS)

# One fuzz target for longer: make fuzz TARGET=json_text SECONDS=600 (no TARGET: every target).
SECONDS ?= 60
fuzz: bootstrap
	scripts/fuzz --seconds $(SECONDS) $(TARGET)

lint: bootstrap
	scripts/lint

bootstrap:
	scripts/bootstrap
