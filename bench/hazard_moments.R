# The clustered moments of the hazard influence, by their two targets:
#  - fgweight() with clusters of 3 (Kaplan-Meier weights, corrected
#    variance, n = 1e5) at most 1.5 x the same fit without clusters
#    (medians of alternating runs in one process);
#  - predict() of the cumulative incidence with its standard errors at
#    every event time of a Kaplan-Meier fit of n = 1e6, for 10 covariate
#    rows, under 10 s;
#  - plot() of that fit (incidence at the covariate means with its band,
#    drawn on a null device) at most 1 x the time of the fit.
#   Rscript bench/hazard_moments.R LIB [N_CLUSTER] [N_PREDICT] [REPS]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib"), .libPaths()))
n1 <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 1e5
n2 <- if (length(args) >= 3L) as.numeric(args[[3L]]) else 1e6
reps <- if (length(args) >= 4L) as.integer(args[[4L]]) else 5L
suppressPackageStartupMessages(library(ketumo))

simulate <- function(n, seed)
{
    set.seed(seed)
    d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), x3 = runif(n))
    t1 <- rexp(n, 0.1 * exp(0.5 * d$x1 - 0.4 * d$x2))
    t2 <- rexp(n, 0.1 * exp(-0.3 * d$x1))
    tc <- rexp(n, 0.08)
    d$time <- pmin(t1, t2, tc)
    d$status <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    d$family <- sample.int(n %/% 3, n, replace = TRUE)
    d
}
verdict <- function(ok) if (ok) "met" else "MISSED"

d <- simulate(n1, 1)
fits <- list(plain = function() fgweight(Surv(time, status) ~ x1 + x2 + x3, data = d),
             cluster = function() fgweight(Surv(time, status) ~ x1 + x2 + x3, data = d,
                                           cluster = family))
times <- matrix(NA_real_, reps, 2L, dimnames = list(NULL, names(fits)))
for (r in seq_len(reps))
    for (k in names(fits)) {
        gc()
        times[r, k] <- system.time(fits[[k]]())[["elapsed"]]
    }
med <- apply(times, 2L, stats::median)
ratio <- med[["cluster"]] / med[["plain"]]
cat(sprintf("fgweight(), n = %g, clusters of 3: %.3f s against %.3f s unclustered, ratio %.2f (target <= 1.5 %s)\n",
            n1, med[["cluster"]], med[["plain"]], ratio, verdict(ratio <= 1.5)))

d <- simulate(n2, 2)
invisible(gc())
fit_secs <- system.time(fit <- fgweight(Surv(time, status) ~ x1 + x2 + x3, data = d))[["elapsed"]]
nd <- d[1:10, c("x1", "x2", "x3")]
invisible(gc())
secs <- system.time(p <- predict(fit, nd, times = fit$basehaz$time))[["elapsed"]]
cat(sprintf("predict(), n = %g, %d event times x 10 rows with standard errors: %.2f s (target < 10 s %s)\n",
            n2, nrow(fit$basehaz), secs, verdict(secs < 10)))
grDevices::pdf(NULL)
invisible(gc())
plot_secs <- system.time(plot(fit))[["elapsed"]]
invisible(grDevices::dev.off())
cat(sprintf("plot(), n = %g: %.2f s against %.2f s for the fit, ratio %.2f (target <= 1 %s)\n",
            n2, plot_secs, fit_secs, plot_secs / fit_secs, verdict(plot_secs <= fit_secs)))
