# The scalable engine's risk-set sums (scalable_moments), case weights and
# delayed entry, for the four censoring models.

designs <- data.frame(kind = c("km", "km_strata", "cox", "cox_strata"),
                      cox = c(FALSE, FALSE, TRUE, TRUE), strata = c(FALSE, TRUE, FALSE, TRUE))
design_args <- function(d, dat) list(Zc = if (designs$cox[d]) dat$Zc,
                                     strata = if (designs$strata[d]) dat$strata)

test_that("the risk-set sums of a tiny Kaplan-Meier fit are those written out by hand", {
    # the data of the hand-written score equation in test-scalable.R: risk-set
    # weights W at the event times 2, 3, 5, events at subjects 2, 4, 7
    time <- c(1, 2, 2, 3, 4, 4, 5, 6)
    cause <- c(2L, 1L, 0L, 1L, 2L, 0L, 1L, 0L)
    z <- c(0.5, 1, -1, 0.2, 1.5, 0, -0.5, 2)
    W <- rbind(c(6/7, 6/7, 9/14),
               c(1, 0, 0), c(1, 0, 0), c(1, 1, 0), c(1, 1, 1), c(1, 1, 0),
               c(1, 1, 1), c(1, 1, 1))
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
