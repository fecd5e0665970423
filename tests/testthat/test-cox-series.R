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

# The standard error of the cumulative hazard with the censoring correction
# takes the subjects that have left the risk set by series in blocks of
# event times (LeftSeries in src/scalable/hazard_cox_left.cpp) where that costs
# less than their influence columns, which exact.pairs keeps: here at every
# event time within 1e-10 of the columns, relative to the standard error
# there, and the coefficients' variance with it.  Cases (each taking the
# series): censoring risk scores over about one to four orders of
# magnitude, tied times, strata with case weights, and a censoring hazard
# so large at the end that the weights of high scores underflow (rc times
# its rise after the subject's time above 800).
test_that("the corrected hazard standard error by series is that of the columns", {
    cases <- list(
        list(label = "moderate rates", n = 6000, slope = 1, scale = 0.3, digits = NA,
             nstrata = 1, weights = FALSE),
        list(label = "spread rates, ties", n = 6000, slope = 2, scale = 0.03, digits = 1,
             nstrata = 1, weights = FALSE),
        list(label = "spread rates, strata, case weights", n = 6000, slope = 2.5, scale = 0.01,
             digits = NA, nstrata = 2, weights = TRUE),
        list(label = "strata, case weights, ties", n = 8000, slope = 1.5, scale = 0.3, digits = 2,
             nstrata = 3, weights = TRUE),
        list(label = "underflow", n = 20000, slope = 2, scale = 3, digits = NA, nstrata = 1,
             weights = FALSE))
    for (cs in cases) {
        set.seed(11)
        n <- cs$n
        Z <- cbind(rnorm(n), rbinom(n, 1, 0.5))
        Zc <- cbind(rbinom(n, 1, 0.5), runif(n, -1.7, 1.7))
        strata <- sample.int(cs$nstrata, n, replace = TRUE) - 1L
        t1 <- rexp(n, 0.3 * exp(0.5 * Z[, 1] - 0.4 * Z[, 2]))
        t2 <- rexp(n, 0.3 * exp(-0.3 * Z[, 1]))
        tc <- rexp(n, cs$scale * exp(0.3 * Zc[, 1] + cs$slope * Zc[, 2]) * (1 + strata / 2))
        time <- pmin(t1, t2, tc)
        if (!is.na(cs$digits)) time <- pmax(round(time, cs$digits), 10^-cs$digits)
        cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
        o <- order(time)
        st <- if (cs$nstrata > 1) strata[o]
        wt <- if (cs$weights) runif(n, 0.5, 2)
        fit <- function(exact)
            ketumo:::scalable_fit(time[o], cause[o], Z[o, ], Zc[o, ], st, cens.correction = TRUE,
                                  weights = wt, threads = 2, exact.pairs = exact)
        series <- fit(FALSE)
        exact <- fit(TRUE)
        expect_true(series$converged, label = cs$label)
        expect_lt(max(abs(series$cum_haz_se / exact$cum_haz_se - 1)), 1e-10,
                  label = paste(cs$label, "hazard se"))
        expect_lt(sc_rel(series$var, exact$var), 1e-10, label = paste(cs$label, "var"))
    }
})
