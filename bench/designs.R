# The cost of case weights, clusters and delayed entry: fgweight() with
# Kaplan-Meier weights and the corrected variance at n = 1e5 (or the n
# given), each feature alone beside the same fit without it, medians of
# alternating runs in one process.  Target: each at most 1.5 x the plain fit.
#   Rscript bench/designs.R LIB [N] [REPS]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib"), .libPaths()))
n <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 1e5
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 5L
suppressPackageStartupMessages(library(ketumo))

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))),
                 "design_data.R"))
d <- entry_frame(n)
d$w <- rexp(n)
d$family <- sample.int(n %/% 3, n, replace = TRUE)

fits <- list(
    plain = function() fgweight(Surv(exit, status) ~ x1 + x2 + x3, data = d),
    weights = function() fgweight(Surv(exit, status) ~ x1 + x2 + x3, data = d, weights = w),
    cluster = function() fgweight(Surv(exit, status) ~ x1 + x2 + x3, data = d, cluster = family),
    entry = function() fgweight(Surv(entry, exit, status) ~ x1 + x2 + x3, data = d))
times <- matrix(NA_real_, reps, length(fits), dimnames = list(NULL, names(fits)))
for (r in seq_len(reps))
    for (k in names(fits)) {
        gc()
        times[r, k] <- system.time(fits[[k]]())[["elapsed"]]
    }
med <- apply(times, 2L, stats::median)
cat(sprintf("fgweight(), Kaplan-Meier weights, corrected variance, n = %g, median of %d runs\n", n, reps))
cat(sprintf("%-8s %8s %10s %s\n", "fit", "seconds", "/ plain", "target"))
for (k in names(fits))
    cat(sprintf("%-8s %8.3f %10.2f %s\n", k, med[[k]], med[[k]] / med[["plain"]],
                if (k == "plain") "" else if (med[[k]] / med[["plain"]] <= 1.5) "<= 1.5 met" else "<= 1.5 MISSED"))
