# Entry points for a fresh machine: each target installs what is missing,
# configures and builds before doing its work.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test example clean

deps:
	@bash scripts/install-deps

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || \
	  CXX=clang++ cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900

example: build
	$(BUILD_DIR)/bin/drovar run examples/hello.py -w 2 -- --greeting hello

clean:
	rm -rf $(BUILD_DIR)
