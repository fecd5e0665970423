# A Cox censoring model under delayed entry: the corrected hazard
# standard error takes every subject by the series of
# src/scalable/hazard_cox_entry.cpp (before its entry, at risk, and once
# it has left), where exact.pairs keeps the norm of the influence columns;
# the two within 1e-10 at every event time, and the hazard moments s2 and
# C against the columns' sums, by subject and, for clusters (the same
# series summed by cluster, with or without delayed entry), by cluster.  A third of the subjects enter at 0, the
# others late in their time; censoring risk scores over about an order of
# magnitude; ties by rounding, under both tie rules.
entry_series_data <- function(n, seed, digits, nstrata)
{
    set.seed(seed)
    Z <- cbind(rnorm(n), rbinom(n, 1, 0.5))
    Zc <- cbind(runif(n, -1.2, 1.2), rnorm(n))
    strata <- sample.int(nstrata, n, replace = TRUE) - 1L
    t1 <- rexp(n, 0.3 * exp(0.5 * Z[, 1] - 0.4 * Z[, 2]))
    t2 <- rexp(n, 0.3 * exp(-0.3 * Z[, 1]))
    tc <- rexp(n, 0.3 * exp(1.5 * Zc[, 1]))
    time <- pmin(t1, t2, tc)
    entry <- ifelse(runif(n) < 1 / 3, 0, runif(n, 0, 0.8) * time)
    if (!is.na(digits)) {
        time <- pmax(round(time, digits), 10^-digits)
        entry <- pmax(pmin(round(entry, digits), time - 10^-digits), 0)
    }
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    o <- order(time)
    list(time = time[o], cause = cause[o], Z = Z[o, ], Zc = Zc[o, , drop = FALSE],
         strata = strata[o], entry = entry[o])
}

test_that("the hazard se of a Cox censoring model under delayed entry by series is that of the columns", {
    cases <- list(
        list(label = "plain", digits = NA, nstrata = 1, weights = "none", ties = "right"),
        list(label = "ties", digits = 2, nstrata = 1, weights = "none", ties = "right"),
        list(label = "left limits, ties", digits = 2, nstrata = 1, weights = "none", ties = "left"),
        list(label = "strata, case weights", digits = 1, nstrata = 3, weights = "sampling",
             ties = "left"),
        list(label = "strata, frequency weights", digits = NA, nstrata = 4,
             weights = "frequency", ties = "right"),
        list(label = "frequency weights, left limits", digits = 2, nstrata = 2,
             weights = "frequency", ties = "left"))
    for (cs in cases) {
        d <- entry_series_data(3000, 3, cs$digits, cs$nstrata)
        n <- length(d$time)
        wt <- switch(cs$weights, none = NULL, sampling = runif(n, 0.5, 2),
                     frequency = sample(1:4, n, replace = TRUE))
        fit <- function(exact)
            ketumo:::scalable_fit(d$time, d$cause, d$Z, d$Zc, if (cs$nstrata > 1) d$strata,
                                  weights = wt, frequency = cs$weights == "frequency",
                                  entry = d$entry, ties = cs$ties, threads = 2,
                                  exact.pairs = exact)
        series <- fit(FALSE)
        exact <- fit(TRUE)
        expect_true(series$converged, label = cs$label)
        expect_lt(max(abs(series$cum_haz_se / exact$cum_haz_se - 1)), 1e-10,
                  label = paste(cs$label, "hazard se"))
        expect_lt(sc_rel(series$var, exact$var), 1e-10, label = paste(cs$label, "var"))
    }
})

test_that("the hazard moments of a Cox censoring model under delayed entry are the columns' sums", {
    for (ties in c("right", "left")) {
        d <- entry_series_data(2000, 5, 2, 2)
        fit <- ketumo:::scalable_fit(d$time, d$cause, d$Z, d$Zc, d$strata, entry = d$entry,
                                     ties = ties, threads = 2)
        mom <- ketumo:::scalable_hazard_moments(fit)
        H <- ketumo:::scalable_hazard_influence(fit, seq_along(fit$event_time))
        expect_lt(sc_rel(mom$s2, colSums(H^2)), 1e-10, label = paste(ties, "s2"))
        expect_lt(sc_rel(mom$C, crossprod(H, fit$beta_if)), 1e-10, label = paste(ties, "C"))
    }
})

test_that("the clustered hazard moments of a Cox censoring model by series are the columns' cluster sums", {
    # families of about three (within the strata), with and without delayed
    # entry; the clusters' sums of the influence columns are the reference
    cases <- list(
        list(label = "families", digits = NA, nstrata = 1, weights = "none", ties = "right",
             entry = FALSE),
        list(label = "families, entry, left limits", digits = 2, nstrata = 1, weights = "none",
             ties = "left", entry = TRUE),
        list(label = "strata, case weights, entry", digits = NA, nstrata = 3,
             weights = "sampling", ties = "right", entry = TRUE),
        list(label = "strata, frequency weights", digits = 2, nstrata = 2,
             weights = "frequency", ties = "right", entry = FALSE))
    for (cs in cases) {
        d <- entry_series_data(2000, 7, cs$digits, cs$nstrata)
        n <- length(d$time)
        set.seed(9)
        fam <- as.integer(factor(paste(d$strata, sample.int(n %/% 3, n, TRUE))))
        wt <- switch(cs$weights, none = NULL, sampling = runif(n, 0.5, 2),
                     frequency = sample(1:4, n, replace = TRUE))
        fit <- ketumo:::scalable_fit(d$time, d$cause, d$Z, d$Zc, if (cs$nstrata > 1) d$strata,
                                     weights = wt, frequency = cs$weights == "frequency",
                                     entry = if (cs$entry) d$entry, ties = cs$ties, threads = 2)
        mom <- ketumo:::scalable_hazard_moments(fit, fam)
        A <- rowsum(ketumo:::scalable_hazard_influence(fit, seq_along(fit$event_time)), fam)
        expect_lt(sc_rel(mom$s2, colSums(A^2)), 1e-10, label = paste(cs$label, "s2"))
        expect_lt(sc_rel(mom$C, crossprod(A, rowsum(fit$beta_if, fam))), 1e-10,
                  label = paste(cs$label, "C"))
    }
})
