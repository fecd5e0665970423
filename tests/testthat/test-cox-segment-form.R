# Many small strata of a Cox censoring model: the corrected hazard
# standard error takes each stratum's subjects that have left the risk
# set a segment of its censoring hazard at a time (SegmentForm in
# src/scalable/hazard_cox_segments.cpp), where exact.pairs keeps their
# influence columns; the two within 1e-10 at every event time, and the
# coefficients' variance with them.  The strata: from one subject to about
# sixty (some without competing subjects, some without censorings),
# censoring risk scores over two orders of magnitude.
segment_data <- function(n, seed, digits)
{
    set.seed(seed)
    Z <- cbind(rnorm(n), rbinom(n, 1, 0.5))
    Zc <- cbind(runif(n, -1.2, 1.2))
    strata <- pmin(rgeom(n, 0.012), 400L)
    t1 <- rexp(n, 0.3 * exp(0.5 * Z[, 1] - 0.4 * Z[, 2]))
    t2 <- rexp(n, 0.3 * exp(-0.3 * Z[, 1]))
    tc <- rexp(n, 0.3 * exp(2 * Zc[, 1]) * (1 + (strata %% 5) / 2))
    time <- pmin(t1, t2, tc)
    if (!is.na(digits)) time <- pmax(round(time, digits), 10^-digits)
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    o <- order(time)
    list(time = time[o], cause = cause[o], Z = Z[o, ], Zc = Zc[o, , drop = FALSE],
         strata = as.integer(factor(strata[o])) - 1L)
}

test_that("the hazard se of many small Cox strata by segments is that of the columns", {
    cases <- list(
        list(label = "plain", digits = NA, weights = "none", ties = "right"),
        list(label = "case weights, ties", digits = 1, weights = "sampling", ties = "right"),
        list(label = "frequency weights", digits = NA, weights = "frequency", ties = "right"),
        list(label = "left limits, ties", digits = 1, weights = "none", ties = "left"),
        list(label = "left limits, case weights", digits = 2, weights = "sampling",
             ties = "left"))
    for (cs in cases) {
        d <- segment_data(5000, 3, cs$digits)
        n <- length(d$time)
        expect_gt(max(d$strata), 150, label = cs$label)
        wt <- switch(cs$weights, none = NULL, sampling = runif(n, 0.5, 2),
                     frequency = sample(1:4, n, replace = TRUE))
        fit <- function(exact)
            ketumo:::scalable_fit(d$time, d$cause, d$Z, d$Zc, d$strata, weights = wt,
                                  frequency = cs$weights == "frequency", ties = cs$ties,
                                  threads = 2, exact.pairs = exact)
        segments <- fit(FALSE)
        exact <- fit(TRUE)
        expect_true(segments$converged, label = cs$label)
        expect_lt(max(abs(segments$cum_haz_se / exact$cum_haz_se - 1)), 1e-10,
                  label = paste(cs$label, "hazard se"))
        expect_lt(sc_rel(segments$var, exact$var), 1e-10, label = paste(cs$label, "var"))
    }
})
