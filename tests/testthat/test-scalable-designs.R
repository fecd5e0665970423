# The scalable engine's risk-set sums (scalable_moments), case weights and
# delayed entry, for the four censoring models.

designs <- data.frame(kind = c("km", "km_strata", "cox", "cox_strata"),
                      cox = c(FALSE, FALSE, TRUE, TRUE), strata = c(FALSE, TRUE, FALSE, TRUE))
design_args <- function(d, dat) list(Zc = if (designs$cox[d]) dat$Zc,
                                     strata = if (designs$strata[d]) dat$strata)

test_that("the risk-set sums of a tiny Kaplan-Meier fit are those written out by hand", {
    tiny <- sc_tiny()
    time <- tiny$time; cause <- tiny$cause; z <- tiny$z; W <- tiny$W
    Z <- cbind(z, z^2 - 1)
    beta <- c(0.3, -0.2)
    r <- exp(drop(Z %*% beta))
    m <- ketumo:::scalable_moments(time, cause, Z, beta = beta)
    expect_true(m$converged)
    expect_equal(m$event_time, c(2, 3, 5))
    expect_equal(m$n_events, c(1, 1, 1))
    expect_equal(m$event, cause == 1L)
    expect_equal(m$s0, colSums(W * r), tolerance = 1e-14)
    expect_equal(m$s1, unname(crossprod(W * r, Z)), tolerance = 1e-14)
    for (a in 1:2) for (b in 1:2)
        expect_equal(m$s2[, a, b], colSums(W * r * Z[, a] * Z[, b]), tolerance = 1e-14)
})

test_that("the information of every model is the sum over event times of the risk-set covariances", {
    for (fx in 1:2) for (d in seq_len(nrow(designs))) {
        dat <- sc_fixture(fx)
        a <- design_args(d, dat)
        lab <- paste("fixture", fx, designs$kind[d])
        fit <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, a$Zc, a$strata)
        m <- ketumo:::scalable_moments(dat$time, dat$cause, dat$Z, a$Zc, a$strata, beta = fit$beta)
        expect_true(m$converged, label = lab)
        expect_equal(m$event_time, fit$event_time, label = lab)
        expect_equal(m$gamma, fit$gamma, label = lab)
        expect_lt(sc_rel(cumsum(m$n_events / m$s0), fit$cum_haz), 1e-13, label = paste(lab, "cum_haz"))
        zbar <- m$s1 / m$s0
        info <- Reduce(`+`, lapply(seq_along(m$s0), function(e)
            m$n_events[e] * (m$s2[e, , ] / m$s0[e] - tcrossprod(zbar[e, ]))))
        expect_lt(sc_rel(info, fit$info), 1e-12, label = paste(lab, "info"))
        # the score at the fit is 0: the events' covariates less their means
        score <- colSums(dat$Z[m$event, , drop = FALSE]) - colSums(m$n_events * zbar)
        expect_lt(max(abs(score)), 1e-6, label = paste(lab, "score"))
        # a given gamma is used as given
        if (designs$cox[d]) {
            g <- ketumo:::scalable_moments(dat$time, dat$cause, dat$Z, a$Zc, a$strata,
                                           beta = fit$beta, gamma = fit$gamma)
            expect_identical(g$s2, m$s2, label = paste(lab, "given gamma"))
        }
    }
})

test_that("covariates far from zero give the sums of the data as given", {
    # the engine centres the covariates inside; the sums must come back
    dat <- sc_fixture(1)
    shift <- c(1e3, -50)
    Z <- sweep(dat$Z, 2, shift, `+`)
    beta <- c(0.01, 0.2)
    m0 <- ketumo:::scalable_moments(dat$time, dat$cause, dat$Z, beta = beta)
    m1 <- ketumo:::scalable_moments(dat$time, dat$cause, Z, beta = beta)
    f <- exp(sum(shift * beta))
    expect_lt(sc_rel(m1$s0, f * m0$s0), 1e-12)
    expect_lt(sc_rel(m1$s1, f * (m0$s1 + outer(m0$s0, shift))), 1e-12)
    expect_lt(sc_rel(m1$s1 / m1$s0, sweep(m0$s1 / m0$s0, 2, shift, `+`)), 1e-12)
})

test_that("a failed censoring model returns its outcome and no sums", {
    dat <- sc_fixture(1)
    m <- ketumo:::scalable_moments(dat$time, dat$cause, dat$Z, Zc = cbind(dat$cause == 0), beta = c(0, 0))
    expect_false(m$converged)
    expect_true(length(m$status) > 0)
    expect_null(m$s0)
    expect_error(ketumo:::scalable_moments(dat$time, dat$cause, dat$Z, beta = 1),
                 "beta does not fit")
})

# Tied data in two strata for the case-weight checks, with integer weights
# 0 .. 3: about one subject in seven has weight 0.
wt_dat <- sc_simulate(200, 3, ties = 25, nstrata = 2)
wt_int <- local({ set.seed(5); sample(0:3, length(wt_dat$time), TRUE, c(0.15, 0.45, 0.25, 0.15)) })

# A scalable fit of dat under design d, with its influence on the hazard at
# every event time.
wt_fit <- function(d, dat, corr, ...)
{
    a <- design_args(d, dat)
    fit <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, a$Zc, a$strata,
                                 cens.correction = corr, ...)
    fit$hif <- ketumo:::scalable_hazard_influence(fit, seq_along(fit$event_time))
    fit
}
wt_rows <- function(dat, i) list(time = dat$time[i], cause = dat$cause[i], Z = dat$Z[i, , drop = FALSE],
                                 Zc = dat$Zc[i, , drop = FALSE], strata = dat$strata[i])

test_that("integer case weights give the fit of the repeated rows, and each subject the influence of its copies", {
    # a subject of weight w is w copies whose influences, each the derivative
    # in its own weight at the same estimates, add up to w times the unit one
    copies <- rep(seq_along(wt_dat$time), wt_int)
    rep_dat <- wt_rows(wt_dat, copies)
    for (d in seq_len(nrow(designs))) for (corr in c(TRUE, FALSE)) {
        lab <- paste(designs$kind[d], if (corr) "corrected" else "uncorrected")
        fw <- wt_fit(d, wt_dat, corr, weights = wt_int)
        fr <- wt_fit(d, rep_dat, corr)
        expect_true(fw$converged, label = lab)
        expect_equal(fw$event_time, fr$event_time, label = lab)
        for (q in c("beta", "cum_haz", "info", if (designs$cox[d]) "gamma"))
            expect_lt(sc_rel(fw[[q]], fr[[q]]), 1e-10, label = paste(lab, q))
        expect_lt(sc_rel(fw$beta_if[wt_int > 0, ], rowsum(fr$beta_if, copies)), 1e-10,
                  label = paste(lab, "beta_if"))
        expect_lt(sc_rel(fw$hif[wt_int > 0, ], rowsum(fr$hif, copies)), 1e-10,
                  label = paste(lab, "hazard influence"))
        expect_true(all(fw$beta_if[wt_int == 0, ] == 0) && all(fw$hif[wt_int == 0, ] == 0),
                    label = paste(lab, "zero rows"))
        expect_lt(sc_rel(fw$var, crossprod(fw$beta_if)), 1e-12, label = paste(lab, "var"))
        expect_lt(sc_rel(fw$cum_haz_se, sqrt(colSums(fw$hif^2))), 1e-12, label = paste(lab, "se"))
        # the hazard of the fit's beta and influence, through the other entry
        a <- design_args(d, wt_dat)
        hz <- ketumo:::scalable_hazard(wt_dat$time, wt_dat$cause, wt_dat$Z, a$Zc, a$strata,
                                       beta = fw$beta, beta_if = fw$beta_if, cens.correction = corr,
                                       gamma = fw$gamma, weights = wt_int, which = c(4L, 1L))
        expect_lt(sc_rel(hz$cum_haz_se, fw$cum_haz_se), 1e-14, label = paste(lab, "hazard se"))
        expect_lt(sc_rel(hz$influence, fw$hif[, c(4, 1)]), 1e-14, label = paste(lab, "hazard columns"))
        m <- ketumo:::scalable_moments(wt_dat$time, wt_dat$cause, wt_dat$Z, a$Zc, a$strata,
                                       beta = fw$beta, weights = wt_int)
        mr <- ketumo:::scalable_moments(rep_dat$time, rep_dat$cause, rep_dat$Z, a$Zc[copies, , drop = FALSE],
                                        a$strata[copies], beta = fw$beta)
        expect_lt(sc_rel(m$s2, mr$s2), 1e-12, label = paste(lab, "moments"))
        expect_equal(m$n_events, mr$n_events, label = paste(lab, "weighted event counts"))
        expect_equal(m$event[copies], mr$event, label = paste(lab, "event flags"))
    }
})

test_that("weights all 1 give the unweighted fit bit for bit", {
    ones <- rep(1, length(wt_dat$time))
    drop <- function(f) { f$timing <- NULL; f$state <- NULL; f }
    for (d in seq_len(nrow(designs))) for (corr in c(TRUE, FALSE)) {
        lab <- paste(designs$kind[d], corr)
        expect_identical(drop(wt_fit(d, wt_dat, corr, weights = ones)), drop(wt_fit(d, wt_dat, corr)),
                         label = lab)
        a <- design_args(d, wt_dat)
        expect_identical(ketumo:::scalable_moments(wt_dat$time, wt_dat$cause, wt_dat$Z, a$Zc, a$strata,
                                                   beta = c(0.2, -0.1, 0.3), weights = ones),
                         ketumo:::scalable_moments(wt_dat$time, wt_dat$cause, wt_dat$Z, a$Zc, a$strata,
                                                   beta = c(0.2, -0.1, 0.3)), label = lab)
    }
})

test_that("a subject of weight 0 is the subject left out, whatever its covariates", {
    # subject `alone` has the only event at its time; subject `huge` has a
    # covariate whose risk score overflows at the fit (exp(900 beta))
    dat <- sc_fixture(1)
    alone <- which(dat$cause == 1L & !duplicated(dat$time) & !duplicated(dat$time, fromLast = TRUE))[1]
    huge <- 15L
    dat$Z[huge, 1] <- 900
    w <- rep(c(1, 2), length.out = length(dat$time))
    w[c(alone, huge)] <- 0
    kept <- wt_rows(dat, w > 0)
    for (d in seq_len(nrow(designs))) for (corr in c(TRUE, FALSE)) {
        lab <- paste(designs$kind[d], corr)
        fw <- wt_fit(d, dat, corr, weights = w)
        fk <- wt_fit(d, kept, corr, weights = w[w > 0])
        expect_true(fw$converged, label = lab)
        expect_false(dat$time[alone] %in% fw$event_time, label = lab)
        for (q in c("beta", "cum_haz", "info", "event_time", "cum_haz_se", "var"))
            expect_identical(fw[[q]], fk[[q]], label = paste(lab, q))
        expect_identical(fw$beta_if[w > 0, ], fk$beta_if, label = paste(lab, "beta_if"))
        expect_identical(fw$hif[w > 0, ], fk$hif, label = paste(lab, "hazard influence"))
        expect_true(all(fw$beta_if[w == 0, ] == 0) && all(fw$hif[w == 0, ] == 0), label = lab)
        a <- design_args(d, dat)
        m <- ketumo:::scalable_moments(dat$time, dat$cause, dat$Z, a$Zc, a$strata, beta = fw$beta,
                                       weights = w)
        expect_equal(m$event, dat$cause == 1L & w > 0, label = paste(lab, "event flags"))
        expect_identical(m$event_time, fw$event_time, label = paste(lab, "moments' event times"))
    }
})

test_that("weighted influences are the derivatives in the case weights at non-unit weights", {
    # nd_influence() perturbs each weight by a factor 1 +- h, so its
    # derivative is w_i times the one in w_i, the weighted influence.  The
    # censoring model is held at its fit (uncorrected) or moves with the
    # weights: refitted for the Cox models, in its Nelson-Aalen form for the
    # product-limit ones (the engine's linearisation, test-numderiv.R).
    # Measured: 3e-10 of the largest entry or less for every entry.
    dat <- nd_simulate(120, 7)
    dat <- dat[order(dat$time), ]
    w <- local({ set.seed(8); round(runif(nrow(dat), 0.3, 2.5), 2) })
    Z <- cbind(dat$x1, dat$x2)
    Zc <- list(km = NULL, km_strata = NULL, cox = cbind(dat$w, dat$x1), cox_strata = cbind(dat$w))
    for (d in seq_len(nrow(designs))) for (corr in c(FALSE, TRUE)) {
        kind <- designs$kind[d]
        lab <- paste(kind, if (corr) "corrected" else "uncorrected")
        form <- if (!corr) "fixed" else if (designs$cox[d]) "refit" else "nelson-aalen"
        g <- if (designs$strata[d]) dat$g
        infl <- nd_influence(dat$time, dat$status, Z, Zc[[kind]], g, form, weights = w)
        fit <- ketumo:::scalable_fit(dat$time, dat$status, Z, Zc[[kind]],
                                     if (!is.null(g)) as.integer(factor(g)) - 1L,
                                     cens.correction = corr, weights = w)
        hif <- ketumo:::scalable_hazard_influence(fit, seq_along(fit$event_time))
        expect_equal(fit$event_time, infl$event_time, label = lab)
        expect_lt(nd_rel(fit$beta, infl$beta), 1e-10, label = paste(lab, "beta"))
        expect_lt(nd_rel(fit$cum_haz, infl$hazard), 1e-10, label = paste(lab, "hazard"))
        expect_lt(sc_rel(fit$beta_if, infl$beta_if), 1e-8, label = paste(lab, "beta_if"))
        expect_lt(sc_rel(hif, infl$hazard_if), 1e-8, label = paste(lab, "hazard influence"))
        expect_lt(nd_rel(fit$cum_haz_se, sqrt(colSums(infl$hazard_if^2))), 1e-8,
                  label = paste(lab, "hazard se"))
    }
})

test_that("weights that are not finite, negative, misplaced or all 0 and entries not below the times are refused", {
    dat <- sc_fixture(1)
    n <- length(dat$time)
    bad <- list(list(w = rep(-1, n), msg = "finite and not negative"),
                list(w = replace(rep(1, n), 3, NA), msg = "finite and not negative"),
                list(w = replace(rep(1, n), 3, Inf), msg = "finite and not negative"),
                list(w = rep(1, n - 1), msg = "one per subject"),
                list(w = rep("1", n), msg = "one per subject"),
                list(w = rep(0, n), msg = "no subject has a positive weight"))
    for (b in bad) {
        expect_error(ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, weights = b$w), b$msg)
        expect_error(ketumo:::scalable_moments(dat$time, dat$cause, dat$Z, beta = c(0, 0),
                                               weights = b$w), b$msg)
        expect_error(ketumo:::scalable_hazard(dat$time, dat$cause, dat$Z, beta = c(0, 0),
                                              beta_if = matrix(0, n, 2), weights = b$w), b$msg)
    }
    bad_entry <- list(list(e = dat$time, msg = "below its subject's time"),
                      list(e = replace(dat$time - 1, 4, NA), msg = "must be finite"),
                      list(e = dat$time[-1] - 1, msg = "one per subject"))
    for (b in bad_entry)
        expect_error(ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, entry = b$e), b$msg)
    # the engine's own checks, past the R layer
    expect_error(.Call("ketumo_scalable_fit", dat$time, dat$cause, dat$Z, NULL, NULL, 1L,
                       rep(-1, n), NULL, ketumo:::engine_options("fit"), NULL, PACKAGE = "ketumo"),
                 "weights must be finite and not negative")
    expect_error(.Call("ketumo_scalable_fit", dat$time, dat$cause, dat$Z, NULL, NULL, 1L,
                       NULL, dat$time, ketumo:::engine_options("fit"), NULL, PACKAGE = "ketumo"),
                 "each entry time must be finite and lie below its subject's time")
})

# Delayed entry on a grid of 0.1: entries tied with event times, competing
# events, other entries and exits; censorings at the midpoints of the grid
# (tied among themselves and with entries there) when `apart`, so that no
# censoring ties with an event.
de_data <- function(n, seed, apart = TRUE)
{
    set.seed(seed)
    entry <- round(runif(n, 0, 3), 1)
    time <- round(entry + round(rexp(n, 0.3), 1) + 0.1, 2)
    cause <- sample(0:2, n, TRUE, prob = c(0.3, 0.4, 0.3))
    if (apart) time[cause == 0] <- round(time[cause == 0] + 0.05, 2)
    entry[cause == 0 & seq_len(n) %% 3 == 0] <- round(entry[cause == 0 & seq_len(n) %% 3 == 0] + 0.05, 2)
    g <- sample(0:1, n, TRUE)
    o <- order(time)
    list(time = time[o], cause = as.integer(cause[o]), entry = entry[o], strata = g[o],
         Z = cbind(rnorm(n)[o]), Zc = cbind(rnorm(n)[o]))
}

# The cumulative incidence of cause 1 of survfit's Aalen-Johansen estimate
# at the times t.
de_aalen_johansen <- function(entry, time, cause, t, weights = NULL)
{
    sf <- survival::survfit(survival::Surv(entry, time, factor(cause, 0:2)) ~ 1,
                            weights = weights, id = seq_along(time), conf.type = "none")
    stats::approx(sf$time, sf$pstate[, 2], t, method = "constant", rule = 2)$y
}

test_that("without covariates the incidence under delayed entry is the Aalen-Johansen estimate", {
    # the truncation factor H(t) takes in the entries at t (N(v) counts the
    # entries at v), H(X_j) those at X_j: the other sides miss by 7e-4 to
    # 5e-3 on these data.  Censorings tied with events would break the
    # identity with or without delayed entry: the censoring survival at an
    # event time counts the censorings there.
    d <- de_data(400, 4)
    cases <- list(list(lab = "unweighted", w = NULL, strata = NULL),
                  list(lab = "weighted", w = round(runif(400, 0.5, 2), 1), strata = NULL))
    for (cs in cases) {
        m <- ketumo:::scalable_moments(d$time, d$cause, matrix(0, 400, 1), beta = 0,
                                       weights = cs$w, entry = d$entry)
        aj <- de_aalen_johansen(d$entry, d$time, d$cause, m$event_time, cs$w)
        expect_lt(max(abs(1 - cumprod(1 - m$n_events / m$s0) - aj)), 1e-10, label = cs$lab)
    }
    # stratified Kaplan-Meier: two strata whose censoring and entry
    # estimates are the pooled ones (the second a copy of the first at twice
    # the weights) give the pooled estimate
    two <- rep(seq_along(d$time), each = 2)
    w2 <- rep(c(1, 2), length(d$time))
    m <- ketumo:::scalable_moments(d$time[two], d$cause[two], matrix(0, 800, 1),
                                   strata = rep(0:1, 400), beta = 0, weights = w2,
                                   entry = d$entry[two])
    aj <- de_aalen_johansen(d$entry, d$time, d$cause, m$event_time)
    expect_lt(max(abs(1 - cumprod(1 - m$n_events / m$s0) - aj)), 1e-10, label = "stratified")
})

test_that("entries below every time reproduce the fit without delayed entry", {
    d <- sc_simulate(300, 3, ties = 25, nstrata = 2)
    early <- rep(-1, length(d$time))
    for (dd in seq_len(nrow(designs))) for (corr in c(TRUE, FALSE)) {
        lab <- paste(designs$kind[dd], corr)
        f0 <- wt_fit(dd, d, corr)
        f1 <- wt_fit(dd, d, corr, entry = early)
        # the risk sets are differences of compensated sums under delayed entry
        for (q in c("beta", "cum_haz", "info", "var", "beta_if", "cum_haz_se", "hif",
                    if (designs$cox[dd]) "gamma"))
            expect_lt(sc_rel(f1[[q]], f0[[q]]), 1e-12, label = paste(lab, q))
    }
})

test_that("under delayed entry the influences are the derivatives in the case weights", {
    # The coefficients' influence against the derivative with the
    # censoring model held (uncorrected) or moving with the weights on its
    # delayed risk sets, and the entry distribution held (uncorrected) or
    # refitted (corrected).  The hazard's influence takes in the estimated
    # entry distribution through the coefficients only: it is checked
    # against the derivative with the entry distribution held, given the
    # coefficients' influence of that derivative.  Measured: 2e-10 of the
    # largest entry or less; the entry distribution's term moves the
    # coefficients' influence by 1e-2 of its largest entry or more.
    dat <- nd_simulate(120, 7)
    dat$entry <- local({
        set.seed(9)
        e <- round(pmax(dat$time - round(runif(nrow(dat), 0.1, 3), 1), -0.5), 1)
        ifelse(e >= dat$time, round(dat$time - 0.1, 1), e)
    })
    dat <- dat[order(dat$time), ]
    w <- local({ set.seed(8); round(runif(nrow(dat), 0.3, 2.5), 2) })
    expect_gt(sum(dat$entry %in% dat$time), 20)
    Z <- cbind(dat$x1, dat$x2)
    Zc <- list(km = NULL, km_strata = NULL, cox = cbind(dat$w, dat$x1), cox_strata = cbind(dat$w))
    for (d in seq_len(nrow(designs))) for (corr in c(FALSE, TRUE)) {
        kind <- designs$kind[d]
        lab <- paste(kind, if (corr) "corrected" else "uncorrected", "with entry")
        form <- if (!corr) "fixed" else if (designs$cox[d]) "refit" else "nelson-aalen"
        g <- if (designs$strata[d]) dat$g
        strata <- if (!is.null(g)) as.integer(factor(g)) - 1L
        held <- nd_influence(dat$time, dat$status, Z, Zc[[kind]], g, form, weights = w,
                             entry = dat$entry, truncation = "fixed")
        infl <- if (corr) nd_influence(dat$time, dat$status, Z, Zc[[kind]], g, form, weights = w,
                                       entry = dat$entry) else held
        fit <- ketumo:::scalable_fit(dat$time, dat$status, Z, Zc[[kind]], strata,
                                     cens.correction = corr, weights = w, entry = dat$entry)
        expect_lt(nd_rel(fit$beta, infl$beta), 1e-10, label = paste(lab, "beta"))
        expect_lt(nd_rel(fit$cum_haz, infl$hazard), 1e-10, label = paste(lab, "hazard"))
        expect_lt(sc_rel(fit$beta_if, infl$beta_if), 1e-8, label = paste(lab, "beta_if"))
        if (corr) expect_gt(sc_rel(held$beta_if, infl$beta_if), 1e-2, label = paste(lab, "entry term"))
        hz <- ketumo:::scalable_hazard(dat$time, dat$status, Z, Zc[[kind]], strata,
                                       beta = fit$beta, beta_if = held$beta_if,
                                       cens.correction = corr, which = seq_along(fit$event_time),
                                       weights = w, entry = dat$entry)
        expect_lt(sc_rel(hz$influence, held$hazard_if), 1e-8, label = paste(lab, "hazard influence"))
        expect_lt(nd_rel(hz$cum_haz_se, sqrt(colSums(held$hazard_if^2))), 1e-8,
                  label = paste(lab, "hazard se"))
    }
})

test_that("a tiny risk-set sum before late entries leaves the hazard's running sums exact", {
    # Stratified Kaplan-Meier weights, case weights and delayed entry: the
    # subjects of weight 0.001 left at risk after time 0.5 make q = dL / S0
    # jump to 6.6e7 in its running sum x, which then grows by 1e-2 per
    # event; the subjects entering after the jump have terms -r (x - x_m)
    # small against x.  Five copies of each of the 20 subjects, so that the
    # clustered moments take the running form (not the columns).  The
    # running sums give the norm of the influence columns, unclustered and
    # by clusters of pairs, to rounding; measured 1e-15 (2e-8 and 5e-4 when
    # x is not measured from a recent origin).
    time <- c(0, 0, 0, 0, 0, 0, 0, 0, 0.5, 0.5, 0.5, 1, 4, 5.5, 7, 8.5, 9, 10.5, 11, 11.5)
    cause <- c(0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 1, 0, 2, 2)
    strata <- c(0, 0, 0, 0, 2, 2, 0, 0, 1, 2, 0, 2, 2, 1, 1, 0, 1, 0, 1, 0)
    Z <- cbind(c(-1.1, -0.3, 0.8, 2.3, -0.4, 1.3, -2, -0.7, 1.5, 1.8,
                 -2.3, 0.4, 0.1, -1, -2, 2.1, -0.2, -2, -2, -2),
               c(-2, -2, -2, -2, -2, -2, -2, 0.5, -2, -2,
                 -2, -2, -2, 0.8, 1.4, -1.2, -2.4, -2.5, 0.2, -0.5))
    w <- c(1, 1, 1, 1, 1, 1, 0.001, 1, 0.001, 3.25, 1, 1, 0, 0, 1, 1, 0.001, 0.001, 0.001, 1)
    entry <- c(-3, -3, -3, -3, -3, -3, -3, -3, 0, 0, 0, 0.5, 3.5, 5, 6.5, 5.5, 6, 7.5, 8, 8.5)
    o <- rep(1:20, each = 5)
    fit <- ketumo:::scalable_fit(time[o], cause[o], Z[o, ], strata = strata[o], weights = w[o],
                                 entry = entry[o])
    hif <- ketumo:::scalable_hazard_influence(fit, seq_along(fit$event_time))
    expect_equal(length(fit$event_time), 4L)
    expect_lt(nd_rel(fit$cum_haz_se, sqrt(colSums(hif^2))), 1e-10)
    pairs <- rep(1:50, each = 2)
    hm <- ketumo:::scalable_hazard_moments(fit, pairs)
    expect_lt(nd_rel(hm$s2, colSums(rowsum(hif, pairs)^2)), 1e-10)
})
