# `make run` builds and opens the program; `make test` is the README's test command; `make bench`
# runs the benchmarks.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all setup configure build run test test-asan test-default bench fuzz clean install uninstall bundle

all: build

setup:
	@scripts/setup

configure: setup
	@$(CMAKE) --preset default >/dev/null

build: configure
	@$(CMAKE) --build --preset default -j $(JOBS)

run: configure
	@$(CMAKE) --build --preset default -j $(JOBS) --target vesk
	@build/default/app/vesk

# Sanitizer build of the engine, ui and app tests first, then everything; ctest's summary of
# the full run closes the output.
test: setup
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-default

test-asan:
	@$(CMAKE) --preset asan >/dev/null
	@$(CMAKE) --build --preset asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --preset asan -L unit -j $(JOBS)

test-default:
	@$(CMAKE) --preset default >/dev/null
	@$(CMAKE) --build --preset default -j $(JOBS)
	@ctest --preset default -j $(JOBS)

# libFuzzer run over the MXF reader for FUZZ_SECONDS; new crashes land in build/fuzz/findings.
FUZZ_SECONDS ?= 600
SHARED ?= ../shared
fuzz: setup
	@$(CMAKE) --preset fuzz >/dev/null
	@$(CMAKE) --build --preset fuzz -j $(JOBS) --target regxml_fuzz
	@mkdir -p build/fuzz/corpus build/fuzz/findings
	@cp -n $(SHARED)/fixtures/mxf-peer/mxf/*.mxf $(SHARED)/fixtures/mxf-peer/regxml/*.xml \
	  tests/engine/data/mxf-fuzz/* build/fuzz/corpus/ 2>/dev/null || true
	@build/fuzz/fuzz/regxml_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -timeout=10 \
	  -rss_limit_mb=2048 -artifact_prefix=build/fuzz/findings/ build/fuzz/corpus

# PREFIX/lib/vesk (the bundle the program updates), PREFIX/bin/vesk linking to it, and the
# desktop entry and icons where the desktop finds them; uninstall removes all of that again, and
# nothing else. The build's bundle tool does both (README: Installing); DESTDIR is refused.
PREFIX ?= /usr/local
install: build
	@build/default/support/vesk-bundle-tool install build/default "$(PREFIX)" "$(DESTDIR)"

uninstall: configure
	@$(CMAKE) --build --preset default -j $(JOBS) --target vesk-bundle-tool
	@build/default/support/vesk-bundle-tool uninstall "$(PREFIX)" "$(DESTDIR)"

# The release archive of the bundle, in build/default.
bundle: configure
	@$(CMAKE) --build --preset default -j $(JOBS) --target bundle

bench: build
	@for b in build/default/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
