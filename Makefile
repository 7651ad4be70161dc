# Two commands set everything up on a fresh machine: `make run` and `make test`.
JOBS      ?= $(shell nproc)
BUILD     ?= build/release
CMAKE_GEN  = -G Ninja
NINJA      = ninja -C

.PHONY: deps build run test asan tsan fuzz fuzz-long bench clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	$(NINJA) $(BUILD) -j $(JOBS)

run: build
	exec ./$(BUILD)/inventory

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf build
