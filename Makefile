# The two commands of the README: `make demo` and `make test`. Both install what is
# missing (tools/bootstrap.sh), configure the MinGW cross build and build it.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all bootstrap configure build test demo clean

all: build

bootstrap:
	@bash tools/bootstrap.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake

configure: bootstrap $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	BR_BUILD_DIR=$(abspath $(BUILD)) xvfb-run -a -s "-screen 0 1024x768x24" \
	    ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	BR_BUILD_DIR=$(abspath $(BUILD)) xvfb-run -a -s "-screen 0 1024x768x24" \
	    bash tools/demo.sh

clean:
	rm -rf $(BUILD)/bin $(BUILD)/CMakeFiles $(BUILD)/CMakeCache.txt
