# Two commands set everything up on a fresh machine: `make run` and `make test`.
JOBS       ?= $(shell nproc)
BUILD      ?= build/release
FUZZ_SECS  ?= 4
PREFIX     ?= /usr/local
BINDIR     ?= $(PREFIX)/bin
UNITDIR    ?= $(PREFIX)/lib/systemd/system
CMAKE       = cmake -G Ninja

.PHONY: deps build run test unit asan tsan fuzz fuzz-long bench attack install install-programs install-debug scale image clean

deps:
	@bash scripts/install-deps.sh

build/release/build.ninja: | deps
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release

build/asan/build.ninja: | deps
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DINVENTORY_SANITIZE=address,undefined -DINVENTORY_BENCH=OFF

build/tsan/build.ninja: | deps
	$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DINVENTORY_SANITIZE=thread -DINVENTORY_BENCH=OFF -DINVENTORY_FUZZ_REPLAY=OFF "-DINVENTORY_TEST_AREAS=wire;memory;transport;call;io;server;e2e;fault;soak"

build/fuzz/build.ninja: | deps
	$(CMAKE) -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DINVENTORY_FUZZ=ON -DINVENTORY_TESTS=OFF -DINVENTORY_BENCH=OFF -DINVENTORY_SANITIZE=address,undefined

build: deps build/release/build.ninja
	ninja -C build/release -j $(JOBS)

# Builds the release programs (not the tests) and serves on :50051 in the foreground. The server
# itself prints nothing while it serves, so make says so first.
run: install-programs
	@echo "make run: serving on :50051 (build/release/inventory; Ctrl-C ends it). Try: build/release/inventory-call"
	exec ./build/release/inventory

# Every test: the unit, interop and black-box tests, then a short run of every fuzzer; then one
# line that says how it went (and a non-zero status when anything failed).
test:
	@bash scripts/test-verdict.sh "$(MAKE)"

unit: build
	ctest --test-dir build/release --output-on-failure -j $(JOBS) --timeout 900

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps build/asan/build.ninja
	ninja -C build/asan -j $(JOBS)
	INVENTORY_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS) --timeout 900

# The concurrency tests under ThreadSanitizer.
tsan: deps build/tsan/build.ninja
	ninja -C build/tsan -j $(JOBS)
	INVENTORY_SANITIZED=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) --timeout 900

# Each fuzzer for FUZZ_SECS seconds, from its seed corpus (new finds go to build/fuzz/corpus).
fuzz: deps build/fuzz/build.ninja
	ninja -C build/fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECS)

# The same for hours: make fuzz-long FUZZ_SECS=3600
fuzz-long: fuzz

bench:
	bash bench/run.sh

# The release programs, stripped, and the systemd unit, whose ExecStart names the installed binary:
#   make install [PREFIX=/usr/local] [DESTDIR=/staging/root]
# Each program keeps its debug information in a file of its own beside the build
# (build/release/inventory.debug), which the stripped copy names (a GNU debug link);
# make install-debug installs those files too, in $(DEBUGDIR), where gdb looks for them.
# INSTALL_FROM=folder installs that build's programs without building first (the tests use it).
PROGRAMS   = inventory inventory-call
FROM        = $(or $(INSTALL_FROM),build/release)
DEBUGDIR   ?= $(BINDIR)/.debug

define install_program
	objcopy --only-keep-debug $(FROM)/$(1) $(FROM)/$(1).debug
	objcopy --strip-all --add-gnu-debuglink=$(FROM)/$(1).debug $(FROM)/$(1) $(DESTDIR)$(BINDIR)/$(1)
	chmod 0755 $(DESTDIR)$(BINDIR)/$(1)

endef

# Only what is installed is built: not the tests.
install-programs: deps build/release/build.ninja
	ninja -C build/release -j $(JOBS) $(PROGRAMS)

install: $(if $(INSTALL_FROM),,install-programs)
	install -d -m 0755 $(DESTDIR)$(BINDIR)
	$(foreach p,$(PROGRAMS),$(call install_program,$(p)))
	install -d -m 0755 $(DESTDIR)$(UNITDIR)
	sed 's|@BINDIR@|$(BINDIR)|g' deploy/systemd/inventory.service > $(DESTDIR)$(UNITDIR)/inventory.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/inventory.service

install-debug: install
	install -d -m 0755 $(DESTDIR)$(DEBUGDIR)
	install -m 0644 $(foreach p,$(PROGRAMS),$(FROM)/$(p).debug) $(DESTDIR)$(DEBUGDIR)/

# Abusive clients against the release binary, with a probe client timing its calls, in a private network
# namespace (bench/attack.py re-executes itself under unshare -n); settings: ATTACK_* variables.
attack: deps build/release/build.ninja
	ninja -C build/release -j $(JOBS) inventory
	/usr/bin/python3 bench/attack.py

# Replicas in network namespaces behind nginx, HAProxy, kernel L4 and client-side balancing
# (root; see "Running many copies" in the README for its SCALE_* settings).
scale: deps build/release/build.ninja
	ninja -C build/release -j $(JOBS) inventory
	/usr/bin/python3 bench/scale.py

# The container image inventory:latest, built offline FROM scratch with podman (root; see
# "Containers" in the README): the stripped server, its probe and the libraries they link.
image: deps build/release/build.ninja
	ninja -C build/release -j $(JOBS) inventory inventory-call
	bash scripts/image.sh build/release

clean:
	rm -rf build
