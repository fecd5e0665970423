# The Cox models' sums over (competing subject, event time) pairs by
# grouped series (src/scalable/cox_series.cpp) against the same fits with
# every pair summed exactly (exact.pairs = TRUE); the sums themselves are
# checked against pair sums in long double in tests/cpp/scalable.

# Censoring risk scores exp(zc gamma) over about 1e-3 .. 1e3 (zc2 spread
# over +-1.7 with a censoring log-hazard slope near 4), and so large a
# cumulative censoring hazard at the end that the weights of the subjects
# with high scores underflow.
series_data <- function(n, seed, nstrata)
{
    set.seed(seed)
    Z <- cbind(rnorm(n), rbinom(n, 1, 0.5))
    Zc <- cbind(rbinom(n, 1, 0.5), runif(n, -1.7, 1.7))
    strata <- sample.int(nstrata, n, replace = TRUE) - 1L
    t1 <- rexp(n, 0.3 * exp(0.5 * Z[, 1] - 0.4 * Z[, 2]))
    t2 <- rexp(n, 0.3 * exp(-0.3 * Z[, 1]))
    tc <- rexp(n, 0.3 * exp(0.3 * Zc[, 1] + 4 * Zc[, 2]) * (1 + strata / 2))
    time <- pmin(t1, t2, tc)
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    o <- order(time)
    list(time = time[o], cause = cause[o], Z = Z[o, ], Zc = Zc[o, ], strata = strata[o])
}

test_that("Cox fits by the series are those of the exact pair sums", {
    # the unstratified fits with delayed entry for a third of the
    # subjects, the stratified ones with case weights
    dat <- series_data(20000, 7, 3)
    wt <- runif(20000, 0.5, 2)
    entry <- ifelse(runif(20000) < 1 / 3, dat$time * runif(20000, 0, 0.9), 0)
    for (kind in c("cox", "cox_strata")) for (corr in c(TRUE, FALSE)) {
        st <- if (kind == "cox_strata") dat$strata
        fit <- function(exact)
            ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, dat$Zc, st, cens.correction = corr,
                                  weights = if (kind == "cox_strata") wt,
                                  entry = if (kind == "cox") entry, exact.pairs = exact)
        series <- fit(FALSE)
        exact <- fit(TRUE)
        lab <- paste(kind, if (corr) "corrected" else "uncorrected")
        expect_true(series$converged, label = lab)
        rc <- exp(drop(dat$Zc %*% series$gamma))
        expect_gt(max(rc) / min(rc), 1e5, label = paste(lab, "score range"))
        expect_equal(series$iterations, exact$iterations, label = lab)
        for (part in c("beta", "var", "beta_if", "cum_haz", "cum_haz_se"))
            expect_lt(sc_rel(series[[part]], exact[[part]]), 1e-9, label = paste(lab, part))
        pick <- round(seq(1, length(series$event_time), length.out = 5))
        expect_lt(sc_rel(ketumo:::scalable_hazard_influence(series, pick),
                         ketumo:::scalable_hazard_influence(exact, pick)), 1e-9,
                  label = paste(lab, "hazard influence"))
    }
})
