# Entry points for a fresh machine: each target installs what is missing,
# configures and builds before doing its work.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: deps configure build test test-release test-sanitize example clean

deps:
	@bash scripts/install-deps

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || \
	  CXX=clang++ cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test on the release build, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer: coroutine lifetimes are easy to get wrong in
# ways only the sanitizers see.
test: test-release test-sanitize

test-release: build
	@cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900

test-sanitize: deps
	@test -f $(SANITIZE_DIR)/build.ninja || \
	  CXX=clang++ cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAR_SANITIZE=ON
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --timeout 900

example: build
	$(BUILD_DIR)/bin/drovar run examples/hello.py -w 2 -- --greeting hello

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
