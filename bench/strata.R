# The cost of many strata in the censoring model: fgweight() with a
# stratified Cox and a stratified Kaplan-Meier censoring model and the
# corrected variance at n = 1e5 (or the n given), p = 3, the strata
# drawn at random among 4, 100, 1000 (and 1e4 for Kaplan-Meier) levels;
# the median of REPS runs each.  Target: 1000 strata at most 2 x 4
# strata for the Cox model, 1e4 at most 2 x 4 for Kaplan-Meier.
#   Rscript bench/strata.R LIB [N] [REPS]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib"), .libPaths()))
n <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 1e5
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 3L
suppressPackageStartupMessages(library(ketumo))

set.seed(1)
d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), x3 = runif(n), z = runif(n))
t1 <- rexp(n, 0.1 * exp(0.5 * d$x1 - 0.4 * d$x2))
t2 <- rexp(n, 0.1 * exp(-0.3 * d$x1))
tc <- rexp(n, 0.08 * exp(0.5 * d$z))
d$time <- pmin(t1, t2, tc)
d$status <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))

models <- list(cox = list(formula = ~ z + strata(g), strata = c(4, 100, 1000)),
               km = list(formula = ~ strata(g), strata = c(4, 100, 1000, 1e4)))
cat(sprintf("fgweight(), corrected variance, n = %g, p = 3, median of %d runs\n", n, reps))
cat(sprintf("%-4s %7s %9s %8s %s\n", "cens", "strata", "seconds", "/ 4", "target"))
for (nm in names(models)) {
    base <- NA_real_
    for (S in models[[nm]]$strata) {
        d$g <- sample.int(S, n, replace = TRUE)
        run <- function() suppressMessages(suppressWarnings(
            fgweight(Surv(time, status) ~ x1 + x2 + x3, data = d, censoring = models[[nm]]$formula)))
        times <- vapply(seq_len(reps), function(r) { gc(); system.time(run())[["elapsed"]] }, 0)
        med <- stats::median(times)
        if (S == 4) base <- med
        last <- S == max(models[[nm]]$strata)
        cat(sprintf("%-4s %7g %9.3f %8.2f %s\n", nm, S, med, med / base,
                    if (!last) "" else if (med / base <= 2) "<= 2 met" else "<= 2 MISSED"))
    }
}
