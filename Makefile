# Targets behind ./kivro (the README's entry points); each installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# What scripts/install-deps.sh installs for the goal: the programs' packages unless a goal below needs
# more (empty: everything, the tests' PostgreSQL server included).
DEPS = --run

.PHONY: deps configure build build-all run test sanitize bench deb screenshots clean

deps:
	./scripts/install-deps.sh $(DEPS)

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DKIVRO_WERROR=ON

# The programs and the files installed with them, without the tests and benchmarks.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target programs

# Everything: the programs, the tests and the benchmarks.
build-all test sanitize bench: DEPS =
build-all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/console/KivroControlCenter

test: build-all
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 600

# The whole suite once more, built with AddressSanitizer and UndefinedBehaviorSanitizer in a tree of its
# own; any finding fails its test. Leaks inside Qt's, fontconfig's and dbus's own code are suppressed
# (tests/sanitizers/lsan.supp), none of ours.
SANITIZE_DIR ?= build-asan
SANITIZE_ENV = QT_QPA_PLATFORM=offscreen \
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
		-DKIVRO_SANITIZE=ON -DKIVRO_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build-all
	./scripts/run-benchmarks.sh $(BUILD_DIR)

# The Debian package kivro_<version>_<arch>.deb, in $(BUILD_DIR), checked for what its service and desktop
# entries name (scripts/check-package.sh).
deb: DEPS = --deb
deb: build
	cd $(BUILD_DIR) && cpack -G DEB
	./scripts/check-package.sh --deb "$$(ls -t $(BUILD_DIR)/kivro_*.deb | head -n 1)"

# The README's pictures of the console (docs/*.png), made again from the simulator's devices under Xvfb.
screenshots: DEPS = --screenshots
screenshots: build
	./scripts/screenshots.sh $(BUILD_DIR) docs

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
