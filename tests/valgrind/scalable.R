# Runs the scalable engine on small data sets for memcheck to watch: all
# four censoring models with and without the variance and its correction,
# the hazard influence, ties, an early-emptying stratum, and the failure
# paths (no event of interest, a separated covariate, no censoring for the
# censoring Cox model), and several rows per subject, with two threads in
# the Cox pair sums.
#
#   Rscript tests/valgrind/scalable.R LIB
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib"
library(ketumo, lib.loc = lib)
fit <- ketumo:::scalable_fit
influence <- ketumo:::scalable_hazard_influence

set.seed(11)
simulate <- function(n, ties = FALSE) {
    z <- cbind(rnorm(n), rbinom(n, 1, 0.5))
    zc <- cbind(rnorm(n), z[, 2])
    t1 <- rexp(n, exp(0.5 * z[, 1])); t2 <- rexp(n, 0.8); tc <- rexp(n, 0.5 * exp(0.4 * zc[, 1]))
    time <- pmin(t1, t2, tc)
    if (ties) time <- ceiling(time * 4) / 4
    cause <- ifelse(time == tc, 0L, ifelse(t1 <= t2, 1L, 2L))
    o <- order(time)
    list(time = time[o], cause = cause[o], z = z[o, , drop = FALSE], zc = zc[o, , drop = FALSE],
         strata = as.integer(z[o, 2]))
}

calls <- 0L
run <- function(d, zc = NULL, strata = NULL, ...) {
    f <- fit(d$time, d$cause, d$z, zc, strata, threads = 2L, ...)
    calls <<- calls + 1L
    if (isTRUE(f$converged) && !is.null(f$beta_if) && length(f$event_time))
        invisible(influence(f, unique(c(1L, length(f$event_time)))))
    f
}
for (d in list(simulate(60), simulate(80, ties = TRUE))) {
    for (variance in c(TRUE, FALSE)) for (corr in c(TRUE, FALSE)) {
        run(d, variance = variance, cens.correction = corr)
        run(d, strata = d$strata, variance = variance, cens.correction = corr)
        run(d, zc = d$zc, variance = variance, cens.correction = corr)
        run(d, zc = d$zc[, 1, drop = FALSE], strata = d$strata, variance = variance,
            cens.correction = corr)
    }
}
d <- simulate(40)
d$strata[d$time > median(d$time)] <- 0L
run(d, strata = d$strata)
none <- d; none$cause[none$cause == 1L] <- 2L
run(none)
sep <- d; sep$z[, 1] <- ifelse(sep$cause == 1L, 10, -10)
run(sep)
nocens <- d; nocens$cause[nocens$cause == 0L] <- 2L
run(nocens, zc = nocens$zc)
# several rows per subject: each subject of d split at half its time,
# the first row at risk only (cause -1), the second joined to it, with
# clusters of the subjects
rows <- local({
    n <- length(d$time)
    half <- d$time / 2
    o <- order(c(half, d$time))
    entry <- c(numeric(n), half)[o]
    attr(entry, "joined") <- rep(c(FALSE, TRUE), each = n)[o]
    list(time = c(half, d$time)[o], cause = c(rep(-1L, n), d$cause)[o],
         z = rbind(d$z, d$z + 1)[o, ], zc = rbind(d$zc, d$zc)[o, ],
         strata = c(d$strata, d$strata)[o], entry = entry, id = c(seq_len(n), seq_len(n))[o])
})
run(rows, entry = rows$entry, cluster = rows$id)
run(rows, strata = rows$strata, entry = rows$entry, cluster = rows$id)
run(rows, zc = rows$zc, entry = rows$entry, cluster = rows$id)
run(rows, zc = rows$zc[, 1, drop = FALSE], strata = rows$strata, entry = rows$entry,
    cluster = rows$id)
cat(sprintf("scalable engine: %d calls\n", calls))
