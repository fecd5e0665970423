# The fast routes of the hazard's standard error without the censoring
# correction (src/scalable/routes.cpp: the Kaplan-Meier running form and
# the Cox martingale form) against the slow route they stand for, the
# norm of every subject's influence column, for the four censoring models
# with case weights (some 0) and with delayed entry.  The corrected and
# clustered routes are held to the columns in test-hazard-moments.R and
# test-cox-series.R.
test_that("the uncorrected hazard se by the running and martingale forms is the columns' norm", {
    for (kind in c("km", "km_strata", "cox", "cox_strata")) for (design in c("plain", "weights", "entry")) {
        d <- sc_simulate(300, 17, ties = 40, nstrata = 3L)
        n <- length(d$time)
        set.seed(18)
        w <- if (design == "weights") replace(runif(n, 0.2, 3), sample.int(n, 20), 0)
        entry <- if (design == "entry") replace(d$time * runif(n, 0, 0.9), sample.int(n, n / 3), 0)
        fit <- ketumo:::scalable_fit(d$time, d$cause, d$Z, if (kind %in% c("cox", "cox_strata")) d$Zc,
                                     if (kind %in% c("km_strata", "cox_strata")) d$strata,
                                     cens.correction = FALSE, weights = w, entry = entry)
        lab <- paste(kind, design)
        expect_true(fit$converged, label = lab)
        H <- ketumo:::scalable_hazard_influence(fit, seq_along(fit$event_time))
        expect_lt(sc_rel(fit$cum_haz_se, sqrt(colSums(H^2))), 1e-11, label = lab)
    }
})
