# ketumo: build, test and demo.
#   make demo   install what is missing, build, fit a real data set
#   make test   install what is missing, build, run every test
SHELL := /bin/bash
BUILD := build
LIB := $(BUILD)/lib
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test cpp-test cpp-test-plain cpp-test-sanitize \
        r-test check valgrind fuzz bench format format-check clean

all: build

deps:
	@tools/install-deps.sh

# The package is built from a copy of the tree, so that no object files
# are left in src/.
build: deps
	@mkdir -p $(LIB) $(BUILD)/pkg
	@rsync -a --delete --exclude .git --exclude 'build' --exclude 'build-*' --exclude '*.Rcheck' ./ $(BUILD)/pkg/ketumo/
	@MAKEFLAGS= R CMD INSTALL --no-docs --no-multiarch -l $(LIB) $(BUILD)/pkg/ketumo > $(BUILD)/install.log 2>&1 \
	    || { cat $(BUILD)/install.log; exit 1; }
	@echo "ketumo installed into $(LIB)"

demo: build
	@Rscript demo/mgus2.R $(LIB) $(BUILD)
	@Rscript demo/analysis.R $(LIB) $(BUILD)

cpp-test-plain: deps
	@cmake -S tests/cpp -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@cmake --build $(BUILD)/cpp -j $(JOBS) > $(BUILD)/cpp-build.log 2>&1 || { cat $(BUILD)/cpp-build.log; exit 1; }
	@cd $(BUILD)/cpp && ctest --output-on-failure -j $(JOBS)

cpp-test-sanitize: deps
	@cmake -S tests/cpp -B $(BUILD)/cpp-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKETUMO_SANITIZE=ON > /dev/null
	@cmake --build $(BUILD)/cpp-sanitize -j $(JOBS) > $(BUILD)/cpp-sanitize-build.log 2>&1 || { cat $(BUILD)/cpp-sanitize-build.log; exit 1; }
	@cd $(BUILD)/cpp-sanitize && ctest --output-on-failure -j $(JOBS)

cpp-test: cpp-test-plain cpp-test-sanitize

r-test: build
	@Rscript tests/run-testthat.R $(LIB)

# R CMD check of the built tarball, memcheck of a subset of the R-level
# tests (the whole set with VALGRIND_ALL=1).
check: build
	@tools/check.sh $(BUILD)

valgrind: build
	@tools/valgrind-r.sh $(LIB)

test: format-check cpp-test r-test check valgrind

fuzz: deps
	@tools/fuzz.sh $(BUILD)

# Timings against crr and finegray + coxph, then the scalable engine at the
# sizes it is made for (bench/scalable.sh LIB quick for the targets only),
# cif() against cmprsk::cuminc, and the cost of many strata in the
# censoring model, every design of a registry analysis beside the plain
# fit and the limit line (build/registry.md), and the peak memory per
# subject of a fit at 1e6 and 1e7 (and 1e8 with BENCH_HUGE=1, which needs
# about 15 GB free).
bench: build
	@bench/run.sh $(LIB) $(BUILD)
	@bench/scalable.sh $(LIB) | tee $(BUILD)/scalable-bench.txt
	@Rscript bench/designs.R $(LIB) | tee $(BUILD)/designs-bench.txt
	@Rscript bench/entry.R $(LIB) | tee $(BUILD)/entry-bench.txt
	@Rscript bench/hazard_moments.R $(LIB) | tee $(BUILD)/hazard-moments-bench.txt
	@Rscript bench/interrupt.R $(LIB) | tee $(BUILD)/interrupt-bench.txt
	@Rscript bench/scaling.R $(LIB) $(BUILD)/scaling.md
	@Rscript bench/cif.R $(LIB) | tee $(BUILD)/cif-bench.txt
	@Rscript bench/strata.R $(LIB) | tee $(BUILD)/strata-bench.txt
	@Rscript bench/registry.R $(LIB) $(BUILD)/registry.md
	@Rscript bench/memory.R $(LIB) | tee $(BUILD)/memory-bench.txt

# The C++ sources in the house style of .clang-format: `make format`
# rewrites them, `make format-check` (part of `make test`) fails on a
# source that is not.
format: deps
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check: deps
	@clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')
	@echo "clang-format: every C++ source in the house style"

clean:
	rm -rf $(BUILD)
