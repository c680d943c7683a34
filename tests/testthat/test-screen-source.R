# File-backed matrices screened in place: bigstatsr's FBM and FBM.code256,
# bigmemory's big.matrix, against the same numbers as an R matrix.

# Genotype-like data (0, 1, 2), exact in every element type.
genotypes <- function(n, p, seed = 4) {
  set.seed(seed)
  matrix(sample(0:2, n * p, replace = TRUE, prob = c(0.5, 0.35, 0.15)), n, p)
}

source_case <- function(n = 150, p = 40) {
  g <- genotypes(n, p)
  set.seed(5)
  list(g = g, y = rbinom(n, 1, plogis(0.8 * g[, 3] - 0.5)))
}

test_that("FBMs of every element type give the R matrix's screening", {
  skip_if_not_installed("bigstatsr")
  case <- source_case()
  ref <- velto_screen(case$g, case$y)
  for (type in c("double", "float", "integer", "unsigned short", "raw")) {
    X <- bigstatsr::FBM(nrow(case$g), ncol(case$g), type = type, init = case$g)
    expect_identical(velto_screen(X, case$y), ref, info = type)
  }
  # Blocks and subsets read the file in place too.
  X <- bigstatsr::FBM(nrow(case$g), ncol(case$g), init = case$g)
  rows <- c(150:101, 1:60)
  cols <- c(40L, 3L, 17L, 3L)
  old <- options(velto.block_columns = 3)
  on.exit(options(old))
  expect_identical(velto_screen(X, case$y[rows], "poisson", ind.row = rows,
                                ind.col = cols),
                   velto_screen(case$g, case$y[rows], "poisson",
                                ind.row = rows, ind.col = cols))
})

test_that("an FBM.code256 reads its codes through the table, NA codes as missing", {
  skip_if_not_installed("bigstatsr")
  case <- source_case()
  codes <- case$g
  codes[cbind(c(9, 30, 31), c(2, 2, 25))] <- 3L
  code <- c(0, 1, 2, NA, rep(NA, 252))
  G <- bigstatsr::FBM.code256(nrow(codes), ncol(codes), code = code)
  G[] <- as.raw(codes)
  expect_error(velto_screen(G, case$y),
               "missing value in column 'x2', row 9")
  complete <- setdiff(seq_len(nrow(codes)), c(9, 30, 31))
  g <- code[codes + 1L]
  dim(g) <- dim(codes)
  expect_identical(velto_screen(G, case$y[complete], ind.row = complete),
                   velto_screen(g[complete, ], case$y[complete]))
  # A table of other values (dosages, say) is applied as it stands.
  dosage <- c(0, 0.9, 2.1, NA, rep(NA, 252))
  D <- bigstatsr::FBM.code256(nrow(codes), ncol(codes), code = dosage,
                              init = as.raw(case$g))
  d <- dosage[case$g + 1L]
  dim(d) <- dim(case$g)
  expect_identical(velto_screen(D, case$y, "poisson"),
                   velto_screen(d, case$y, "poisson"))
})

test_that("a big.matrix, file-backed, shared, private or a sub-matrix, gives the R matrix's screening", {
  skip_if_not_installed("bigmemory")
  case <- source_case()
  colnames(case$g) <- paste0("snp", seq_len(ncol(case$g)))
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  yg <- case$y + 0.5
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old), add = TRUE)
  ref <- velto_screen(case$g, yg, "gamma")
  for (type in c("double", "float", "integer", "short", "char")) {
    fb <- bigmemory::as.big.matrix(case$g, type = type, backingpath = dir,
                                   backingfile = paste0(type, ".bin"),
                                   descriptorfile = paste0(type, ".desc"))
    expect_identical(velto_screen(fb, yg, "gamma"), ref, info = type)
  }
  shared <- bigmemory::as.big.matrix(case$g, shared = TRUE)
  expect_identical(velto_screen(shared, yg, "gamma"), ref)
  private <- bigmemory::as.big.matrix(case$g, shared = FALSE)
  expect_identical(velto_screen(private, yg, "gamma"), ref)
  sub <- bigmemory::sub.big.matrix(fb, firstRow = 11, lastRow = 140,
                                   firstCol = 5, lastCol = 30)
  expect_identical(velto_screen(sub, yg[11:140], "gamma"),
                   velto_screen(case$g[11:140, 5:30], yg[11:140], "gamma"))
})

test_that("bad file-backed input gives a clear error", {
  skip_if_not_installed("bigstatsr")
  case <- source_case()
  X <- bigstatsr::FBM(nrow(case$g), ncol(case$g), init = case$g)
  expect_error(velto_screen(X, case$y[-1]),
               "y has length 149 but x has 150 rows")
  expect_error(velto_screen(X, case$y, ind.col = 41),
               "ind.col must be whole numbers between 1 and 40")
  # A backing file shorter than the matrix, then none at all.
  file <- X$backingfile
  writeBin(raw(100), file)
  expect_error(velto_screen(X, case$y),
               "cannot read the backing file .*fewer than the matrix needs")
  unlink(file)
  expect_error(velto_screen(X, case$y), "backing file .* does not exist")
  # An element type the native screening does not know.
  ns <- asNamespace("velto")
  bad <- list(file = file, offset = 0, type = "complex", ld = 2, nrow = 2, ncol = 1)
  expect_error(ns$screen_columns(bad, c(0, 1), "binomial", 1e-8, 25L, TRUE, 1L),
               "stored as \"complex\", a type the screening cannot read")
  expect_error(velto_screen(matrix(letters[1:6], 3), c(0, 1, 1)),
               "x must be a numeric, integer or logical matrix")
})

test_that("a file-backed matrix larger than the process's memory limit is screened in little memory", {
  skip_if_not_installed("bigstatsr")
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!nzchar(Sys.which("prlimit")), "prlimit is not available")
  n <- 4000
  p <- 24000
  block <- sim_x(n, 1000, seed = 6)
  file <- tempfile(fileext = ".bk")
  on.exit(unlink(file))
  con <- file(file, "wb")
  for (k in seq_len(p / 1000)) writeBin(as.vector(block), con)
  close(con)
  set.seed(8)
  y <- rbinom(n, 1, plogis(block[, 1]))
  # The child limits its own address space to its size plus 512 MB, less
  # than the 768 MB file: neither the file's map nor a copy of x fits, only
  # a block's map and the per-thread buffers. Its anonymous memory (RssAnon,
  # which excludes the file's pages) is read before and after.
  out <- in_child(function(file, n, p, y) {
    status <- function(key) {
      line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) * 1024
    }
    X <- bigstatsr::FBM(n, p, backingfile = sub("\\.bk$", "", file),
                        create_bk = FALSE)
    invisible(velto::velto_screen(X, y, ind.col = 1:50))
    invisible(gc())
    budget <- status("VmSize") + 512 * 2^20
    system2("prlimit", c("--pid", Sys.getpid(), sprintf("--as=%.0f:unlimited", budget)))
    before <- status("RssAnon")
    copy <- tryCatch({ X[, 1:p]; "copied" }, error = function(e) "refused")
    s <- velto::velto_screen(X, y)
    list(budget = budget, copy = copy, grew = status("RssAnon") - before,
         s = s[c(1:3, 1001:1003), ])
  }, list(file, n, p, y), env = c(OMP_NUM_THREADS = 4))
  expect_gt(file.size(file), 512 * 2^20)
  expect_identical(out$copy, "refused")
  # The result (24,000 rows) and R's own allocations, far below x's 768 MB.
  expect_lt(out$grew, 64 * 2^20)
  ref <- velto_screen(block[, 1:3], y)
  expect_identical(out$s$slope, rep(ref$slope, 2))
})

test_that("a backing file cut short before the screening is refused, naming it", {
  skip_if_not_installed("bigstatsr")
  skip_if_not_installed("bigmemory")
  case <- source_case()
  z <- matrix(rnorm(nrow(case$g)), ncol = 1)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  matrices <- list(
    FBM = function() bigstatsr::FBM(nrow(case$g), ncol(case$g), init = case$g,
                                    backingfile = file.path(dir, "fbm")),
    FBM.code256 = function() {
      bigstatsr::FBM.code256(nrow(case$g), ncol(case$g), code = c(0, 1, 2, rep(NA, 253)),
                             init = as.raw(case$g), backingfile = file.path(dir, "code"))
    },
    big.matrix = function() {
      bigmemory::as.big.matrix(case$g, type = "integer", backingpath = dir,
                               backingfile = "bm.bin", descriptorfile = "bm.desc")
    })
  files <- c(FBM = "fbm.bk", FBM.code256 = "code.bk", big.matrix = "bm.bin")
  for (kind in names(matrices)) {
    X <- matrices[[kind]]()
    file <- file.path(dir, files[[kind]])
    # Half the file, cut by another connection.
    half <- readBin(file, "raw", file.size(file) %/% 2)
    writeBin(half, file)
    for (covariates in list(NULL, z)) {
      expect_error(velto_screen(X, case$y, covariates = covariates),
                   sprintf("cannot read the backing file '%s'.*fewer than the matrix needs",
                           file), info = kind)
    }
  }
})

test_that("a file whose reads come up short stops the screening on every path", {
  skip_if_not_installed("bigstatsr")
  # A sysfs file says it holds a page and holds a few bytes: every read past
  # them comes up short, inside the column loop, as in a file truncated
  # while it is read.
  file <- "/sys/devices/system/cpu/online"
  skip_if(!file.exists(file) || file.size(file) < 4096, "no sysfs file to read short")
  X <- structure(list(backingfile = file, nrow = 64, ncol = 64,
                      type = c("unsigned char" = 1L)), class = "FBM")
  set.seed(2)
  y <- rbinom(64, 1, 0.5)
  z <- matrix(rnorm(64))
  why <- sprintf("cannot read the backing file '%s': .* came up short", file)
  expect_error(velto_screen(X, y), why)
  expect_error(velto_screen(X, y[1:40], "poisson", ind.row = 1:40), why)
  expect_error(velto_screen(X, y, covariates = z), why)
  expect_error(velto_screen(X, y, covariates = z, test = "score", missing = "omit"), why)
})

test_that("a backing file truncated during a screening gives an R error naming it, and the session goes on", {
  skip_if_not_installed("bigstatsr")
  skip_on_os("windows")
  # 80 MB of columns whose Firth fits take the child a few seconds; the
  # file is cut to nothing a moment after the screening starts.
  n <- 1000
  p <- 10000
  block <- genotypes(n, 100, seed = 7)
  file <- tempfile(fileext = ".bk")
  started <- tempfile()
  status <- tempfile()
  log <- tempfile()
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  on.exit(unlink(c(file, started, status, log, input, output)))
  con <- file(file, "wb")
  for (k in seq_len(p / 100)) writeBin(as.double(block), con)
  close(con)
  set.seed(9)
  y <- rbinom(n, 1, 0.4)
  child <- function(file, n, p, y, started) {
    X <- bigstatsr::FBM(n, p, backingfile = sub("\\.bk$", "", file), create_bk = FALSE)
    writeLines("", started)
    outcome <- tryCatch({
      velto::velto_screen(X, y, covariates = matrix(y[n:1]), firth = "always")
      "finished"
    }, error = conditionMessage)
    small <- cbind(c(0.3, 1, 2, 0.5, 1.2, 2.2), c(1, 0, 1, 1, 0, 0))
    list(outcome = outcome, after = 1 + 1,
         screen = velto::velto_screen(small, c(0, 1, 1, 0, 0, 1)))
  }
  environment(child) <- globalenv()
  saveRDS(list(fun = child, args = list(file, n, p, y, started), libs = .libPaths()), input)
  script <- sprintf(
    "a <- readRDS('%s'); .libPaths(a$libs); saveRDS(do.call(a$fun, a$args), '%s')",
    input, output)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2("sh", c("-c", shQuote(sprintf("OMP_NUM_THREADS=2 %s -e %s > %s 2>&1; echo $? > %s",
                                        shQuote(rscript), shQuote(script), log, status))),
          wait = FALSE)
  wait_for <- function(path, seconds) {
    for (i in seq_len(seconds * 20)) {
      if (file.exists(path) && length(readLines(path, warn = FALSE))) return(TRUE)
      Sys.sleep(0.05)
    }
    FALSE
  }
  expect_true(wait_for(started, 120))
  Sys.sleep(0.3)
  close(file(file, "wb"))
  expect_true(wait_for(status, 300))
  expect_identical(readLines(status), "0")
  out <- readRDS(output)
  # Cut while its columns were read, or (on a machine slow to start the
  # loop) just before.
  expect_match(out$outcome,
               sprintf("cannot read the backing file '%s': (it was truncated while it was read|the file holds 0 bytes)",
                       file))
  expect_identical(out$after, 2)
  expect_identical(out$screen, velto_screen(cbind(c(0.3, 1, 2, 0.5, 1.2, 2.2), c(1, 0, 1, 1, 0, 0)),
                                            c(0, 1, 1, 0, 0, 1)))
  expect_false(any(grepl("bus error|stack imbalance|segfault", readLines(log))))
})
