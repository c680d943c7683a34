# Turns the measurements gathered by bench/run.R into bench/RESULTS.md.
# Re-render without re-measuring:
#   Rscript -e 'source("bench/report.R"); write_report(readRDS("bench/results.rds"), "bench/RESULTS.md")'

fmt_s <- function(t) ifelse(is.na(t), "–", ifelse(t < 1, sprintf("%.1f ms", 1e3 * t), sprintf("%.2f s", t)))
fmt_x <- function(r) ifelse(is.na(r), "–", sprintf("%.1f×", r))
fmt_e <- function(d) ifelse(is.na(d), "–", sprintf("%.1e", d))
md_table <- function(df) {
  head <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  body <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(head, rule, body, "")
}
verdict <- function(ok) ifelse(is.na(ok), "not measured", ifelse(ok, "**met**", "**not met**"))

write_report <- function(res, path) {
  L <- character()
  add <- function(...) L <<- c(L, ...)
  T <- res$threads
  tm <- function(df, fam, n, p, m) {
    v <- df$median[df$family == fam & df$n == n & df$p == p & df$method == m]
    if (length(v)) v[1] else NA_real_
  }
  targets <- list()
  target <- function(what, value, ok) targets[[length(targets) + 1L]] <<-
    data.frame(target = what, figure = value, status = verdict(ok))

  add("# velto benchmarks", "",
      sprintf("Produced by `make bench` (bench/run.R) on %s: %d cores (%s), %s, %s BLAS. Whole run: %.0f minutes.",
              format(Sys.Date()), T, cpu_model(), R.version.string, blas_kind(), res$elapsed / 60),
      "",
      "Every figure is the median of at least 5 timed runs after one warm-up call, with velto and every peer",
      "timed in the same R process, interleaved round by round (the order rotates each round), so each ratio",
      "(peer time / velto time, above 1 means velto is faster) is taken on the same machine state.",
      "A method whose single run exceeds a few tens of seconds gets 3 runs (the `runs` columns say so).",
      sprintf("\"1 thread\" runs in a process with `OMP_NUM_THREADS=1`, \"%d threads\" in one with `OMP_NUM_THREADS=%d`.", T, T),
      "velto's full fits thread only their matrix products (Eigen); the screenings thread the column loop.",
      "glm.fit and speedglm run on R's reference BLAS, which is single-threaded, so they use one thread in",
      "both settings; fastglm uses Eigen and follows OMP_NUM_THREADS like velto; bigstatsr gets the same",
      "count as its `ncores`.",
      "", peer_note(res$peers), "")

  ## Full fits
  fits <- rbind(cbind(res$fit1, threads = 1L), cbind(res$fitA, threads = T))
  peers_fit <- intersect(c("glm.fit", "speedglm", "fastglm_qr", "fastglm_llt", "fastglm_ldlt"), fits$method)
  add("## Full fits", "",
      "Each method at its documented default tolerance: glm.fit and speedglm 1e-8 (maxit 25), fastglm 1e-7",
      "(maxit 100), velto 1e-8 (maxit 25, glm's defaults; the routines have none of their own). fastglm_qr is fastglm's",
      "default (column-pivoted QR), fastglm_llt and fastglm_ldlt its Cholesky methods (2 and 3).",
      "The peers get the design matrix `cbind(1, x)`, built outside the timing; velto gets x and builds it.", "")
  for (fam in res$families) {
    add(sprintf("### %s", fam), "")
    cases <- unique(fits[fits$family == fam, c("n", "p")])
    for (th in c(1L, T)) {
      f <- fits[fits$threads == th & fits$family == fam, ]
      rows <- lapply(seq_len(nrow(cases)), function(i) {
        n <- cases$n[i]; p <- cases$p[i]
        v <- tm(f, fam, n, p, "velto")
        c(case = sprintf("n = %s, p = %d", format(n, big.mark = ","), p),
          velto = fmt_s(v),
          setNames(vapply(peers_fit, function(m) fmt_x(tm(f, fam, n, p, m) / v), ""), peers_fit),
          runs = paste(f$reps[f$n == n & f$p == p], collapse = "/"))
      })
      add(sprintf("%s, ratio peer / velto:", if (th == 1L) "1 thread" else sprintf("%d threads", T)), "",
          md_table(as.data.frame(do.call(rbind, rows), check.names = FALSE)))
    }
    f <- fits[fits$threads == T & fits$family == fam, ]
    acc <- lapply(seq_len(nrow(cases)), function(i) {
      s <- f[f$n == cases$n[i] & f$p == cases$p[i] & f$method != "glm.fit", ]
      c(case = sprintf("n = %s, p = %d", format(cases$n[i], big.mark = ","), cases$p[i]),
        setNames(sprintf("%s / %s", fmt_e(s$coef_diff), fmt_e(s$rel_dev_diff)), s$method))
    })
    add("Largest coefficient difference / relative deviance difference against glm.fit:", "",
        md_table(as.data.frame(do.call(rbind, acc), check.names = FALSE)))
    for (cs in list(c(100000, 50), c(10000, 500))) {
      lab <- sprintf("%s n = %s, p = %d", fam, format(as.integer(cs[1]), big.mark = ","), cs[2])
      f1 <- fits[fits$threads == 1L, ]; fA <- fits[fits$threads == T, ]
      r1 <- tm(f1, fam, cs[1], cs[2], "glm.fit") / tm(f1, fam, cs[1], cs[2], "velto")
      rA <- tm(fA, fam, cs[1], cs[2], "glm.fit") / tm(fA, fam, cs[1], cs[2], "velto")
      target(paste0(lab, ": glm.fit / velto, 1 thread ≥ 5"), fmt_x(r1), r1 >= 5)
      target(sprintf("%s: glm.fit / velto, %d threads ≥ 8", lab, T), fmt_x(rA), rA >= 8)
      for (th in c(1L, T)) {
        ff <- if (th == 1L) f1 else fA
        best <- suppressWarnings(min(tm(ff, fam, cs[1], cs[2], "fastglm_llt"),
                                     tm(ff, fam, cs[1], cs[2], "fastglm_ldlt"), na.rm = TRUE))
        r <- if (is.finite(best)) best / tm(ff, fam, cs[1], cs[2], "velto") else NA
        target(sprintf("%s: fastest fastglm Cholesky / velto, %d thread%s ≥ 1", lab, th,
                       if (th > 1) "s" else ""), fmt_x(r), r >= 1)
      }
    }
  }

  ## Screenings
  s1 <- res$scr1; s2 <- res$scr2; sA <- res$scrA
  add("## Screenings", "",
      "velto and bigstatsr at tolerance 1e-8 (bigstatsr's default; maxit 25 for velto, bigstatsr's default 20);",
      "the glm.fit loop at glm.fit's defaults, `glm.fit(cbind(1, x[, j]), y, family)` for each column.",
      "The glm.fit loop is timed on the first 200 columns and scaled to the column count compared; at",
      "n = 20,000 the 1-thread, 2-thread and efficiency runs use the first 2,000 of the 10,000 columns",
      "(columns are fitted independently, so time is linear in their number) and the all-core run all 10,000.",
      "bigstatsr's `big_univLogReg` reads the same data from an FBM built outside the timing; it reports",
      "slopes only, so its answer is compared on slopes.", "")
  loop_scaled <- function(df, fam, n, set, cols) {
    r <- df[df$family == fam & df$n == n & df$set == set & df$method == "glm_loop", ]
    if (nrow(r)) r$median[1] * cols / r$loop_cols[1] else NA_real_
  }
  st <- function(df, fam, n, set, m) {
    v <- df$median[df$family == fam & df$n == n & df$set == set & df$method == m]
    if (length(v)) v[1] else NA_real_
  }
  rows <- list(); acc <- list(); effs <- list()
  for (fam in res$families) for (n in c(2000L, 20000L)) {
    p1 <- unique(s1$p[s1$family == fam & s1$n == n])
    setA <- if (any(sA$family == fam & sA$n == n & sA$set == "full")) "full" else "eff"
    pA <- unique(sA$p[sA$family == fam & sA$n == n & sA$set == setA])
    ser <- st(s1, fam, n, "eff", "velto_serial")
    parA <- st(sA, fam, n, setA, "velto_parallel")
    g1 <- loop_scaled(s1, fam, n, "eff", p1) / ser
    gA <- loop_scaled(sA, fam, n, setA, pA) / parA
    b1 <- st(s1, fam, n, "eff", "bigstatsr") / ser
    bA <- st(sA, fam, n, setA, "bigstatsr") / parA
    rows[[length(rows) + 1L]] <- c(family = fam, n = format(n, big.mark = ","),
      `velto serial, 1 thread` = sprintf("%s (%s columns)", fmt_s(ser), format(p1, big.mark = ",")),
      `velto parallel, 1 thread` = fmt_s(st(s1, fam, n, "eff", "velto_parallel")),
      `velto parallel, all` = sprintf("%s (%s columns)", fmt_s(parA), format(pA, big.mark = ",")),
      `glm.fit loop ×, 1 thread` = fmt_x(g1), `glm.fit loop ×, all` = fmt_x(gA),
      `bigstatsr ×, 1 thread` = fmt_x(b1), `bigstatsr ×, all` = fmt_x(bA))
    target(sprintf("%s screening n = %s: glm.fit loop / velto serial, 1 thread ≥ 6", fam, format(n, big.mark = ",")), fmt_x(g1), g1 >= 6)
    if (!is.na(b1)) {
      target(sprintf("%s screening n = %s: bigstatsr / velto, 1 thread ≥ 1", fam, format(n, big.mark = ",")), fmt_x(b1), b1 >= 1)
      target(sprintf("%s screening n = %s: bigstatsr / velto, %d threads ≥ 1", fam, format(n, big.mark = ","), T), fmt_x(bA), bA >= 1)
    }
    d <- s1[s1$family == fam & s1$n == n & s1$set == "eff", ]
    diff_of <- function(m) fmt_e(d$max_diff_vs_glm[d$method == m][1])
    acc[[length(acc) + 1L]] <- c(family = fam, n = format(n, big.mark = ","),
                                 velto_serial = diff_of("velto_serial"),
                                 velto_parallel = diff_of("velto_parallel"),
                                 bigstatsr = diff_of("bigstatsr"))
    # Parallel efficiency on the same columns at every thread count.
    t1 <- st(s1, fam, n, "eff", "velto_parallel"); c1 <- st(s1, fam, n, "eff", "conversion")
    f1 <- st(s1, fam, n, "eff", "bare_loop")
    e <- c(family = fam, n = format(n, big.mark = ","))
    for (k in list(list(2L, s2), list(T, sA))) {
      tT <- st(k[[2]], fam, n, "eff", "velto_parallel"); cT <- st(k[[2]], fam, n, "eff", "conversion")
      whole <- t1 / (k[[1]] * tT); loop <- (t1 - c1) / (k[[1]] * (tT - cT))
      e[sprintf("whole call, T = %d", k[[1]])] <- sprintf("%.2f", whole)
      e[sprintf("column loop, T = %d", k[[1]])] <- sprintf("%.2f", loop)
      e[sprintf("bare loop, T = %d", k[[1]])] <-
        sprintf("%.2f", f1 / (k[[1]] * st(k[[2]], fam, n, "eff", "bare_loop")))
      if (k[[1]] == T) {
        target(sprintf("%s screening n = %s: column-loop efficiency, %d threads ≥ 0.8", fam, format(n, big.mark = ","), T), sprintf("%.2f", loop), loop >= 0.8)
        target(sprintf("%s screening n = %s: whole-call efficiency, %d threads ≥ 0.6", fam, format(n, big.mark = ","), T), sprintf("%.2f", whole), whole >= 0.6)
      }
    }
    e["conversion, 1 / all"] <- sprintf("%s / %s", fmt_s(c1), fmt_s(st(sA, fam, n, "eff", "conversion")))
    effs[[length(effs) + 1L]] <- e
  }
  add("Times and ratios peer / velto (serial velto against the 1-thread peers, parallel velto against the",
      sprintf("%d-thread ones):", T), "",
      md_table(as.data.frame(do.call(rbind, rows), check.names = FALSE)),
      "Largest difference against the glm.fit loop (intercept, slope and deviance; slope for bigstatsr) on the",
      "columns the loop fitted, 1-thread run:", "",
      md_table(as.data.frame(do.call(rbind, acc), check.names = FALSE)))
  add("### Parallel efficiency", "",
      "time on 1 thread / (time on T threads × T), velto's parallel variant on the same columns. \"whole call\"",
      "is the call as R sees it, the conversion of x included; \"column loop\" subtracts the conversion, timed by",
      "a call whose one-element y stops at the routine's length check right after x and y are converted.",
      "\"bare loop\" is the same measure for one exp and one log per observation, five rounds a column, over",
      "the same columns with the same static split (bench/floor.c), timed in the same rounds: the efficiency",
      "this machine allows such a loop.", "",
      md_table(as.data.frame(do.call(rbind, effs), check.names = FALSE)))

  ## Floor
  fl <- res$floor
  add("### The exp/log floor", "",
      "A bare loop of one exp and one log per observation (compiled with R's flags, as velto is) against",
      "velto's time per column per update: the difference of two serial runs that never converge (tolerance",
      "−1, 3 and 13 updates per column) over the columns and the extra updates, so start-up and conversion cancel.", "",
      md_table(data.frame(family = fl$family, n = format(fl$n, big.mark = ","),
                          `floor, ns per observation` = sprintf("%.1f", fl$floor_ns_per_obs),
                          `velto, ns per observation and update` = sprintf("%.1f", fl$velto_ns_per_obs_update),
                          `velto / floor` = sprintf("%.2f", fl$ratio), check.names = FALSE)))
  for (i in seq_len(nrow(fl)))
    target(sprintf("%s screening n = %s: per-update time / exp-log floor ≤ 1.5", fl$family[i], format(fl$n[i], big.mark = ",")),
           sprintf("%.2f", fl$ratio[i]), fl$ratio[i] <= 1.5)

  ## Block overhead
  add("### The R interface's block overhead", "")
  if (is.null(res$overhead)) {
    add("Not measured: the exported `velto_screen` was not in the installed velto when this ran.", "")
  } else {
    o <- res$overhead
    add(sprintf("`velto_screen` against one routine call on all columns, %d threads:", T), "",
        md_table(data.frame(family = o$family, n = format(o$n, big.mark = ","), columns = o$p,
                            routine = fmt_s(o$routine), velto_screen = fmt_s(o$exported),
                            overhead = sprintf("%+.1f %%", 100 * o$overhead), check.names = FALSE)))
  }

  ## Memory
  m <- res$memory
  m$allowance <- mapply(memory_allowance, m$kind, m$family, m$method, m$n, m$p,
                        as.integer(m$threads))
  add("## Peak memory", "",
      "Largest cases (full fits n = 100,000, p = 50; screenings n = 20,000, p = 10,000), one child process per",
      "method: the resident high-water mark is reset once the data are in place, so the figure is what the call",
      "adds (peak RSS − RSS before the call), as a multiple of the size of x. The allowance is what the call is",
      "entitled to hold: for a full fit x's copy, the design matrix, for Poisson its transpose, and for logistic",
      "and Poisson one weighted design-sized operand of the product, plus the n-vectors; for a screening x's copy",
      "plus the per-thread vectors; 10 % on top. velto's screenings run one update per column here (every buffer",
      sprintf("is allocated before the column loop). %d threads; the glm.fit loop runs 20 columns, bigstatsr one core", T),
      "(its file-backed matrix is mapped before the reset).", "",
      md_table(data.frame(kind = m$kind, family = m$family, method = m$method,
                          `added / size of x` = sprintf("%.2f", m$added / m$x_bytes),
                          `allowance / size of x` = ifelse(is.na(m$allowance), "–", sprintf("%.2f", m$allowance / m$x_bytes)),
                          check.names = FALSE)))
  for (i in which(!is.na(m$allowance)))
    target(sprintf("%s %s peak memory ≤ allowance", m$family[i], if (m$kind[i] == "fit") "fit" else sub("velto_", "screening, ", m$method[i])),
           sprintf("%.2f vs %.2f × x", m$added[i] / m$x_bytes[i], m$allowance[i] / m$x_bytes[i]),
           m$added[i] <= m$allowance[i])

  ## Shared machine
  cn <- res$contention
  add("## On a shared machine", "",
      sprintf("The logistic full fit (n = 100,000, p = 50) idle and while another process keeps all %d cores busy", T),
      "(one busy loop per core):", "",
      md_table(data.frame(setting = cn$setting, idle = fmt_s(cn$idle), loaded = fmt_s(cn$loaded),
                          slowdown = fmt_x(cn$loaded / cn$idle), check.names = FALSE)))

  ## Targets
  add("## Targets", "", md_table(do.call(rbind, targets)))
  writeLines(L, path)
}

memory_allowance <- function(kind, family, method, n, p, threads) {
  if (!startsWith(method, "velto")) return(NA_real_)
  d <- 8 * n
  if (kind == "fit") {
    designs <- c(logistic = 2, poisson = 3, gamma = 1)[[family]]
    return(1.1 * (8 * n * p + designs * d * (p + 1) + 8 * d))
  }
  t <- if (method == "velto_parallel") threads else 1L
  1.1 * (8 * n * p + 2 * t * d + 2 * d + 2 * 8 * p * 4)
}

cpu_model <- function() {
  m <- tryCatch(grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1], error = function(e) NA)
  if (is.na(m)) "unknown CPU" else trimws(sub("^[^:]*:", "", m))
}

blas_kind <- function() {
  b <- tryCatch(extSoftVersion()[["BLAS"]], error = function(e) "")
  if (grepl("openblas|mkl|blis", b, ignore.case = TRUE)) basename(b) else "reference"
}

peer_note <- function(peers) {
  v <- function(p) if (peers[[p]]) sprintf("%s %s", p, packageVersion(p)) else sprintf("%s (not installed, skipped)", p)
  paste0("Peers: stats::glm.fit (R ", getRversion(), "), ",
         paste(vapply(names(peers), v, ""), collapse = ", "), ".")
}
