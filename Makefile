# The everyday commands; CMake presets do the building. The Python tools are packages of the
# source tree (lab, protocol, bench, tools), started as modules from here.
.PHONY: all deps build test unit-test demo bench soak package clean

all: build

deps:
	tools/install-deps.sh

build: deps
	cmake --preset linux && cmake --build --preset linux
	cmake --preset windows && cmake --build --preset windows

# Everything a fresh machine needs, both platforms built, and every test run: unit tests,
# the fuzzers' saved inputs, real bridges in network namespaces (Linux, sanitized Linux, and
# Windows under Wine, in the plain build's run alone), and the two-minute soak. The fuzzers
# themselves (clang) are built, not run: tests/fuzz/run_fuzz.sh runs them.
test: build
	cmake --preset sanitize && cmake --build --preset sanitize
	cmake --preset fuzz && cmake --build --preset fuzz
	@# -j6: unit tests side by side, and the namespace tests that may (tests/CMakeLists.txt).
	ctest --test-dir build/linux -j6 --output-on-failure
	ctest --test-dir build/sanitize -j6 --output-on-failure
	@# ctest lists a skipped test but prints none of its output: its reasons, once more.
	@grep -h '^not run here:' build/linux/Testing/Temporary/LastTest.log \
		build/sanitize/Testing/Temporary/LastTest.log || echo "every namespace test ran"
	python3 -m bench.soak --quick

# A whole LAN game on this machine: three hosts in network namespaces (so root), one server and
# two clients, with a transcript and a summary. PLATFORM=windows plays it with the Windows
# bridges under Wine; PLATFORM=mixed with the Windows server bridge and two Linux client bridges,
# one of them starting the Windows game through Wine, so it needs both builds.
# NET=vpn puts the hosts in three homes across a routed, shaped internet (the Linux build's hub)
# and the players over WireGuard, the clients finding the server through a search list naming
# its VPN address, or joining by it where the bridge reads none. NET=internet puts them in the
# same homes with no VPN, each behind a kernel router with miniupnpd: the server's bridge opens
# its port on its router, and the clients find it through a search list naming that router.
PLATFORM ?= linux
NET ?= lan
DEMO_PRESETS = $(sort $(if $(filter mixed,$(PLATFORM)),linux windows,$(PLATFORM)) $(if $(filter vpn internet,$(NET)),linux))
demo: deps
	@python3 -m tools.demo --platform $(PLATFORM) --net $(NET) --check
	for preset in $(DEMO_PRESETS); do \
		cmake --preset $$preset >/dev/null && cmake --build --preset $$preset || exit 1; \
	done
	python3 -m tools.demo --platform $(PLATFORM) --net $(NET)

# The bench: real bridges of both builds (Linux, and Windows under Wine) in network namespaces;
# tick, latency, CPU, memory and load against their models, printed as one table and written to
# bench/results/<date>-<hostname>.json. Needs root; never fails on numbers (bench/README.md).
bench: build
	python3 -m bench.quelmbench

# A long game of one server and eight clients (Linux, sanitized Linux and Windows under Wine)
# under loss, churn, address changes and a flood, with every frame accounted for and the
# bridges' memory, descriptors and CPU sampled (bench/README.md). MINUTES=20 by default;
# QUICK=1 is the two-minute form that make test runs. Needs root.
MINUTES ?= 20
soak: build
	cmake --preset sanitize && cmake --build --preset sanitize
	python3 -m bench.soak --minutes $(MINUTES) $(if $(QUICK),--quick)

# What a player downloads: build/windows32/quelmudp-<version>-windows.zip, the 32-bit bridge for
# Windows XP on, and build/linux/quelmudp_<version>_amd64.deb.
package: deps
	cmake --preset windows32 && cmake --build --preset windows32 --target package
	cmake --preset linux && cmake --build --preset linux --target package

unit-test: deps
	cmake --preset linux && cmake --build --preset linux
	ctest --test-dir build/linux --output-on-failure --label-exclude netns

clean:
	rm -rf build
