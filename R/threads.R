# `threads =`: the OpenMP team of one call. The setting belongs to R's
# thread, so it is set for the call and put back when the call ends, by
# error or interrupt too; other packages' OpenMP code then sees the
# process's setting (OMP_NUM_THREADS, or what the runtime chose) unchanged.
# NULL leaves the setting alone.
set_threads <- function(threads) {
  threads <- check_threads(threads)
  if (is.null(threads)) return(NULL)
  .Call(`_velto_set_threads`, threads)
}

check_threads <- function(threads) {
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) ||
      threads < 1 || threads != round(threads) || threads > .Machine$integer.max) {
    stop(sprintf("threads must be NULL or a single whole number of at least 1, not %s.",
                 show_value(threads)), call. = FALSE)
  }
  as.integer(threads)
}

restore_threads <- function(old) {
  if (!is.null(old)) .Call(`_velto_set_threads`, old)
  invisible()
}

# The team size a region started now would get.
current_threads <- function() .Call(`_velto_set_threads`, NULL)
