# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps frontend native build test run bench fuzz clean

all: build

deps:
	@bash scripts/deps.sh

frontend: deps
	@if [[ -f frontend/package.json ]]; then cd frontend && npm run --silent build; fi

native: deps
	@cmake -S . -B $(BUILD) -G Ninja -Wno-dev >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The pages are built first: the native program embeds them.
build: frontend native

test: build
	@bash scripts/test.sh

run: build
	@bash scripts/run.sh

bench: build
	@bash scripts/bench.sh

# The fuzz targets for longer than make test gives them: FUZZ_SECONDS each (default 300).
fuzz: deps
	@bash scripts/fuzz.sh $${FUZZ_SECONDS:-300}

clean:
	rm -rf build build-* frontend/dist
