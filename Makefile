# The README's commands. Each installs what is missing, then builds and
# installs velto into the first library on R's path.
R ?= R
RSCRIPT ?= Rscript
# The sources compile side by side, on every core: nproc alone would follow
# OMP_NUM_THREADS, which the tests' runs set to 1.
JOBS ?= $(shell env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc 2>/dev/null || echo 2)

.PHONY: deps install demo test check bench bench-compare harden harden-deps

deps:
	$(RSCRIPT) tools/deps.R

install: deps
	R=$(R) JOBS=$(JOBS) bash tools/install.sh

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

check: deps
	rm -rf check && mkdir check
	cd check && $(R) CMD build .. && MAKEFLAGS=-j$(JOBS) _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" $(R) CMD check --no-manual velto_*.tar.gz

bench: install
	$(RSCRIPT) bench/run.R

# Two revisions timed on the same cases, each installed into a library of
# its own: make bench-compare BASE=<rev> [HEAD=<rev>] [REPS=3]
HEAD ?= HEAD
REPS ?= 3
bench-compare: deps
	BASE=$(BASE) HEAD=$(HEAD) REPS=$(REPS) JOBS=$(JOBS) $(RSCRIPT) bench/compare.R

# The full hardening set: warnings build, long fuzz run, sanitizers, valgrind.
# A check whose tool is missing is skipped (failed in CI); harden-deps
# installs the tools (valgrind, the gcc sanitizer runtime) with apt-get.
harden: install
	bash tools/harden/run.sh

harden-deps:
	bash tools/harden/deps.sh
