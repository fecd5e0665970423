# cif() against cmprsk::cuminc at n = 1e6 (or the n given): the
# Aalen-Johansen estimates of two causes in three groups with Gray's
# tests, medians of alternating runs in one process.  Target: cif() at
# most 1.5 x cuminc.  Then the designs cuminc does not take (case weights,
# delayed entry, rows joined by id), each beside the plain fit.
#   Rscript bench/cif.R LIB [N] [REPS]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib"), .libPaths()))
n <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 1e6
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 5L
suppressPackageStartupMessages(library(ketumo))

set.seed(1)
d <- data.frame(g = sample(c("a", "b", "c"), n, replace = TRUE))
t1 <- rexp(n, 0.1 * c(a = 1, b = 1.2, c = 0.8)[d$g])
t2 <- rexp(n, 0.08)
tc <- rexp(n, 0.05)
d$time <- pmin(t1, t2, tc)
d$status <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
d$entry <- runif(n, 0, 2)
d$exit <- d$entry + d$time
d$w <- rexp(n)
# each subject in two abutting rows, split at a random time
split_at <- d$time * runif(n, 0.1, 0.9)
rows <- data.frame(id = rep(seq_len(n), 2L), g = rep(d$g, 2L),
                   start = c(numeric(n), split_at), stop = c(split_at, d$time),
                   status = c(integer(n), d$status))

median_times <- function(fits)
{
    times <- matrix(NA_real_, reps, length(fits), dimnames = list(NULL, names(fits)))
    for (r in seq_len(reps))
        for (k in names(fits)) {
            gc()
            times[r, k] <- system.time(fits[[k]]())[["elapsed"]]
        }
    apply(times, 2L, stats::median)
}

med <- median_times(list(
    cuminc = function() cmprsk::cuminc(d$time, d$status, d$g),
    cif = function() cif(Surv(time, status) ~ g, data = d)))
cat(sprintf("cif() and cmprsk::cuminc(), n = %g, 3 groups, 2 causes, Gray's tests; median of %d runs\n", n, reps))
cat(sprintf("%-8s %8s %10s %s\n", "", "seconds", "/ cuminc", "target"))
for (k in names(med))
    cat(sprintf("%-8s %8.3f %10.2f %s\n", k, med[[k]], med[[k]] / med[["cuminc"]],
                if (k == "cuminc") "" else if (med[[k]] / med[["cuminc"]] <= 1.5) "<= 1.5 met" else "<= 1.5 MISSED"))

med <- median_times(list(
    plain = function() cif(Surv(time, status) ~ g, data = d),
    weights = function() cif(Surv(time, status) ~ g, data = d, weights = w),
    entry = function() cif(Surv(entry, exit, status) ~ g, data = d),
    id = function() cif(Surv(start, stop, status) ~ g, data = rows, id = id)))
cat(sprintf("\ncif() by design, n = %g subjects (id: %g rows); median of %d runs\n", n, 2 * n, reps))
cat(sprintf("%-8s %8s %10s\n", "design", "seconds", "/ plain"))
for (k in names(med)) cat(sprintf("%-8s %8.3f %10.2f\n", k, med[[k]], med[[k]] / med[["plain"]]))
