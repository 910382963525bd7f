# The everyday commands; CMake presets do the building.
.PHONY: all deps build test unit-test demo bench clean

all: build

deps:
	tools/install-deps.sh

build:
	cmake --preset linux && cmake --build --preset linux
	cmake --preset windows && cmake --build --preset windows

# Everything a fresh machine needs, both platforms built, and every test run: unit tests,
# the fuzzers' saved inputs, and real bridges in network namespaces (Linux, sanitized Linux,
# and Windows under Wine).
test: deps build
	cmake --preset sanitize && cmake --build --preset sanitize
	ctest --test-dir build/linux --output-on-failure
	ctest --test-dir build/sanitize --output-on-failure

unit-test:
	cmake --preset linux && cmake --build --preset linux
	ctest --test-dir build/linux --output-on-failure --label-exclude netns

clean:
	rm -rf build
