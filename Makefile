# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps frontend native program configure build test run bench soak fuzz clean

all: build

deps:
	@bash scripts/deps.sh

# The pages are built again only when something they are built from has changed: every
# file of the front-end but its packages and outputs, and the runtime's front-end library.
FRONTEND_SOURCES := $(shell find frontend runtime/js \( -path frontend/node_modules -o -path frontend/dist \
	-o -path frontend/test-results \) -prune -o -type f -print 2>/dev/null)
FRONTEND_STAMP := $(BUILD)/.frontend-built
# A build folder whose pages were removed builds them again.
FRONTEND_MISSING := $(if $(wildcard frontend/dist/index.html),,force-frontend)

frontend: deps $(FRONTEND_STAMP)

$(FRONTEND_STAMP): $(FRONTEND_SOURCES) $(wildcard frontend/node_modules/.deps-stamp) $(FRONTEND_MISSING)
	@if [[ -f frontend/package.json ]]; then cd frontend && npm run --silent build; fi
	@mkdir -p $(@D) && touch $@

.PHONY: force-frontend
force-frontend:

configure: deps
	@[[ -f $(BUILD)/build.ninja ]] || cmake -S . -B $(BUILD) -G Ninja -Wno-dev >/dev/null

native: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program alone, for `make run`.
program: frontend configure
	@cmake --build $(BUILD) -j $(JOBS) --target quellkey

# The pages are built first: the native program embeds them.
build: frontend
	@$(MAKE) --no-print-directory native

test: build
	@bash scripts/test.sh

run: program
	@bash scripts/run.sh

bench: build
	@bash scripts/bench.sh

soak: build
	@bash scripts/bench.sh soak

# The fuzz targets for longer than make test gives them: FUZZ_SECONDS each (default 300).
fuzz: deps
	@bash scripts/fuzz.sh $${FUZZ_SECONDS:-300}

clean:
	rm -rf build build-* frontend/dist
