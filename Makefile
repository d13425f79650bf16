# make run   : set up (packages, build, embedded data source) and start the server
# make test  : the same set-up, then every test (each fuzz target for a few seconds)
# make fuzz  : every fuzz target for a long budget (FUZZ_RUNS, FUZZ_SECONDS, FUZZ_JOBS, FUZZ_TARGETS)
# make sanitize: the whole suite under ASan+UBSan ($(BUILD)-asan) and TSan ($(BUILD)-tsan)
# make bench : the benchmarks (bench/), the server under load among them
# make soak  : ten thousand calls through the server, then a check that it is back to idle
BUILD ?= build
JOBS  ?= $(shell nproc)
# Extra arguments of the configure step, e.g. CMAKE_ARGS=-DKELTO_FUZZ_TREE=OFF (no fuzz tree)
CMAKE_ARGS ?=

.PHONY: all deps configure build run test fuzz sanitize bench soak clean

all: build

deps:
	@scripts/setup-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/prepare-prog.sh $(BUILD)/prog
	cd $(BUILD)/prog && ./kelto-ivr

test: build
	@scripts/prepare-prog.sh $(BUILD)/prog
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure --timeout 900

fuzz: build
	@scripts/fuzz.sh $(BUILD)

sanitize: deps
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/sanitize.sh all

bench: build
	@for b in $(BUILD)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done; true

soak: build
	@scripts/prepare-prog.sh $(BUILD)/prog
	ctest --test-dir $(BUILD) -C soak -L soak --output-on-failure --verbose

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
