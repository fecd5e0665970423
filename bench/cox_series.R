# Timings of the scalable engine's Cox censoring weights, whose pair sums
# are taken by grouped series (src/scalable/cox_series.cpp) and, with the
# correction, the hazard standard error's sums over the subjects that have
# left the risk set by series in blocks of event times (LeftSeries in
# src/scalable/hazard_cox_left.cpp), and their agreement with the exact pair
# sums and influence columns (exact.pairs = TRUE).
#   Rscript bench/cox_series.R LIB [N ...]
# For each N (default 1e5 2e5 5e5 1e6): the Cox fit with the corrected
# variance and the hazard standard error, and without the correction,
# seconds by stage (censoring, regression, variance) on 8 threads; then
# the time exponents from the first N to the last, and at the first N the
# largest relative difference from the exact pair sums of the
# coefficients, their standard errors and the hazard's standard errors
# (relative to the largest, and at each event time to its own).
# Targets with the correction: 1e6 under 60 s, exponent at most 1.2,
# agreement within 1e-9.
# Data: p = 3, pc = 2, the censoring risk scores over about 1e-2 .. 1e2,
# about a third each censored, event of interest, competing event.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else "build/lib"
sizes <- if (length(args) >= 2) as.numeric(args[-1]) else c(1e5, 2e5, 5e5, 1e6)
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(ketumo))

simulate <- function(n, seed = 1) {
    set.seed(seed)
    Z <- cbind(rnorm(n), rbinom(n, 1, 0.4), runif(n))
    Zc <- cbind(rbinom(n, 1, 0.5), runif(n, -1, 1))
    t1 <- rexp(n, 0.5 * exp(0.5 * Z[, 1] - 0.4 * Z[, 2] + 0.3 * Z[, 3]))
    t2 <- rexp(n, 0.5 * exp(-0.3 * Z[, 1]))
    tc <- rexp(n, 0.5 * exp(0.4 * Zc[, 1] + 2 * Zc[, 2]))
    time <- pmin(t1, t2, tc)
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    o <- order(time)
    list(time = time[o], cause = cause[o], Z = Z[o, ], Zc = Zc[o, ])
}
fit <- function(d, correction, exact = FALSE)
    ketumo:::scalable_fit(d$time, d$cause, d$Z, d$Zc, cens.correction = correction,
                          threads = 8, exact.pairs = exact)
rel <- function(a, b) max(abs(a - b)) / max(abs(b))

cat("n correction censoring regression variance total\n")
totals <- list()
for (n in sizes) {
    d <- simulate(n)
    for (corr in c(TRUE, FALSE)) {
        f <- fit(d, corr)
        stopifnot(f$converged, !is.null(f$beta_var))
        key <- if (corr) "corrected" else "uncorrected"
        totals[[key]] <- c(totals[[key]], sum(f$timing))
        cat(format(n, scientific = FALSE), key, sprintf("%.2f", f$timing),
            sprintf("%.2f", sum(f$timing)), "\n")
    }
}
if (length(sizes) > 1)
    for (key in names(totals))
        cat("time exponent", key, format(sizes[1], scientific = FALSE), "to",
            format(sizes[length(sizes)], scientific = FALSE), ":",
            sprintf("%.2f", log(totals[[key]][length(sizes)] / totals[[key]][1]) /
                            log(sizes[length(sizes)] / sizes[1])), "\n")
d <- simulate(sizes[1])
for (corr in c(TRUE, FALSE)) {
    s <- fit(d, corr)
    e <- fit(d, corr, exact = TRUE)
    cat("n", format(sizes[1], scientific = FALSE), if (corr) "corrected" else "uncorrected",
        "against the exact pairs: beta", signif(rel(s$beta, e$beta), 2),
        "se", signif(rel(sqrt(s$beta_var), sqrt(e$beta_var)), 2),
        "hazard se", signif(rel(s$cum_haz_se, e$cum_haz_se), 2),
        "at each time", signif(max(abs(s$cum_haz_se / e$cum_haz_se - 1)), 2),
        "seconds", sprintf("%.2f against %.2f", sum(s$timing), sum(e$timing)), "\n")
}
