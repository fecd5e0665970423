# The scalable engine (src/scalable, R/scalable.R): the same estimators as
# the library's entry points, in double precision, with running sums.

kinds <- c("km", "km_strata", "cox", "cox_strata")
pick_args <- function(kind, dat) list(
    Zc = if (kind %in% c("cox", "cox_strata")) dat$Zc else NULL,
    strata = if (kind %in% c("km_strata", "cox_strata")) dat$strata else NULL)

test_that("a tiny Kaplan-Meier fit solves the score equation written out by hand", {
    tiny <- sc_tiny()
    time <- tiny$time; cause <- tiny$cause; z <- tiny$z; W <- tiny$W; ev <- tiny$ev
    zbar <- function(b) colSums(W * exp(b * z) * z) / colSums(W * exp(b * z))
    U <- function(b) sum(z[ev] - zbar(b))
    b_hand <- uniroot(U, c(-10, 10), tol = 1e-14)$root
    fit <- ketumo:::scalable_fit(time, cause, matrix(z))
    expect_true(fit$converged)
    expect_equal(fit$beta, b_hand, tolerance = 1e-8)
    s0 <- colSums(W * exp(fit$beta * z))
    expect_equal(fit$event_time, c(2, 3, 5))
    expect_equal(fit$cum_haz, cumsum(1 / s0), tolerance = 1e-12)
    I <- sum(colSums(W * exp(fit$beta * z) * z^2) / s0 - zbar(fit$beta)^2)
    expect_equal(fit$info[1, 1], I, tolerance = 1e-12)
})

test_that("the running sums equal the estimators written on subject-by-time matrices", {
    # ties between all causes, competing events at the first and last time,
    # a stratum that empties early with its survival at 0, a last time with
    # censorings only, a subject at risk only
    for (fx in 1:2) for (kind in kinds) for (corr in c(TRUE, FALSE)) {
        dat <- sc_fixture(fx)
        a <- pick_args(kind, dat)
        direct <- sc_direct(kind, dat$time, dat$cause, dat$Z, a$Zc, a$strata, corr)
        fit <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, a$Zc, a$strata,
                                     cens.correction = corr)
        lab <- paste("fixture", fx, kind, if (corr) "corrected" else "uncorrected")
        expect_true(fit$converged, label = lab)
        expect_lt(sc_rel(fit$beta, direct$beta), 1e-10, label = paste(lab, "beta"))
        expect_lt(sc_rel(fit$var, direct$var), 1e-10, label = paste(lab, "var"))
        expect_lt(sc_rel(crossprod(fit$beta_if), fit$var), 1e-12, label = paste(lab, "var = sum of if^2"))
        expect_lt(sc_rel(fit$beta_if, direct$beta_if), 1e-10, label = paste(lab, "beta_if"))
        expect_equal(fit$event_time, direct$event_time, label = paste(lab, "event_time"))
        expect_lt(sc_rel(fit$cum_haz, direct$cum_haz), 1e-12, label = paste(lab, "cum_haz"))
        expect_lt(sc_rel(fit$cum_haz_se, direct$cum_haz_se), 1e-10, label = paste(lab, "cum_haz_se"))
        hif <- ketumo:::scalable_hazard_influence(fit, seq_along(fit$event_time))
        expect_lt(sc_rel(hif, direct$cum_haz_if), 1e-10, label = paste(lab, "cum_haz_if"))
    }
})

test_that("the fixtures agree with the reference engine", {
    for (fx in 1:2) for (kind in kinds) {
        dat <- sc_fixture(fx)
        dat$time <- as_float32(dat$time)
        dat$Z <- sc_float_matrix(dat$Z)
        dat$Zc <- sc_float_matrix(dat$Zc)
        sc_agree(kind, dat, label = paste("fixture", fx, kind))
    }
})

test_that("a few thousand simulated subjects agree with the reference engine", {
    # continuous times with covariate-dependent censoring, and the same data
    # with heavy ties, three strata
    cont <- sc_simulate(2500, 11, nstrata = 3)
    tied <- sc_simulate(2000, 12, ties = 150, nstrata = 3, negative = 0.01)
    for (kind in kinds) {
        sc_agree(kind, cont, label = paste("continuous", kind))
        sc_agree(kind, tied, correction = kind %in% c("km", "cox"), label = paste("tied", kind))
    }
})

test_that("mgus2 agrees with the reference engine", {
    d <- survival::mgus2
    d <- d[complete.cases(d[, c("age", "sex", "hgb", "creat", "futime", "ptime")]), ]
    etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
    status <- ifelse(d$pstat == 1, 1L, 2L * d$death)
    o <- order(etime)
    dat <- list(time = as_float32(etime[o]), cause = as.integer(status[o]),
                Z = sc_float_matrix(cbind(age = d$age, male = (d$sex == "M") * 1)[o, ]),
                Zc = sc_float_matrix(cbind(hgb = d$hgb, creat = d$creat)[o, ]),
                strata = as.integer(d$sex[o] == "M"))
    for (kind in kinds) sc_agree(kind, dat, label = paste("mgus2", kind))
})

test_that("failures are reported with the library's outcome codes", {
    dat <- sc_fixture(2)
    # a covariate that is zero for everyone: singular information
    fit <- ketumo:::scalable_fit(dat$time, dat$cause, cbind(dat$Z[, 1], 0))
    expect_false(fit$converged)
    expect_null(fit$beta)
    expect_identical(ketumo:::status_names(fit$status), "km_not_converged")
    fit <- ketumo:::scalable_fit(dat$time, dat$cause, cbind(0, dat$Z[, 1]), strata = dat$strata)
    expect_false(fit$converged)
    expect_identical(ketumo:::status_names(fit$status), "km_strata_not_converged")
    # a covariate that separates the events: the coefficient runs off to
    # infinity and the information vanishes; the fit fails, as the
    # reference engine's does, rather than stopping at a huge estimate
    sep <- ifelse(dat$cause == 1, 1, 0)
    for (strata in list(NULL, dat$strata)) {
        kind <- if (is.null(strata)) "km" else "km_strata"
        fit <- ketumo:::scalable_fit(dat$time, dat$cause, cbind(sep), strata = strata)
        expect_false(fit$converged)
        expect_identical(ketumo:::status_names(fit$status), paste0(kind, "_not_converged"))
        expect_false(sc_reference(kind, dat$time, dat$cause, cbind(sep), strata = strata)$converged)
    }
    # nobody censored: the censoring Cox model cannot be fitted
    cause <- ifelse(dat$cause == 0, 2L, dat$cause)
    fit <- ketumo:::scalable_fit(dat$time, cause, dat$Z, dat$Zc)
    expect_false(fit$converged)
    expect_identical(ketumo:::status_names(fit$status), "cens_not_converged")
    # no event of interest: coefficients cannot be estimated
    cause <- ifelse(dat$cause == 1, 2L, dat$cause)
    fit <- ketumo:::scalable_fit(dat$time, cause, dat$Z, dat$Zc, dat$strata)
    expect_false(fit$converged)
    expect_identical(ketumo:::status_names(fit$status), "cox_strata_not_converged")
    # input checks
    expect_error(ketumo:::scalable_fit(rev(dat$time), dat$cause, dat$Z), "sorted")
    expect_error(ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, strata = dat$strata - 1L),
                 "Stratum codes")
    fit <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, variance = FALSE)
    expect_true(fit$converged)
    expect_null(fit$beta_var)
    expect_error(ketumo:::scalable_hazard_influence(fit, 1), "no variance")
})

test_that("hazard influence columns follow the request and the threads do not matter", {
    dat <- sc_simulate(600, 21, ties = 80, nstrata = 2)
    for (kind in c("km_strata", "cox_strata")) {
        a <- pick_args(kind, dat)
        f1 <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, a$Zc, a$strata, threads = 1)
        f3 <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, a$Zc, a$strata, threads = 3)
        expect_lt(sc_rel(f3$var, f1$var), 1e-12)
        expect_lt(sc_rel(f3$cum_haz_se, f1$cum_haz_se), 1e-12)
        ne <- length(f1$event_time)
        req <- c(ne, 1, ne %/% 2, 3)
        h <- ketumo:::scalable_hazard_influence(f1, req)
        expect_equal(dim(h), c(600L, 4L))
        expect_equal(sqrt(colSums(h^2)), f1$cum_haz_se[req], tolerance = 1e-10)
        expect_equal(h[, 2], ketumo:::scalable_hazard_influence(f1, 1)[, 1], tolerance = 1e-14)
        expect_error(ketumo:::scalable_hazard_influence(f1, ne + 1), "event times")
    }
})

test_that("the Kaplan-Meier corrections and the hazard's influence agree with mets::cifreg", {
    skip_if_not_installed("mets")
    # distinct times (the peer breaks ties its own way); strata whose
    # censoring rates differ, so that pairing across strata would show
    set.seed(3)
    n <- 300
    x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.5); g <- sample(0:2, n, TRUE)
    t1 <- rexp(n, 0.5 * exp(0.5 * x1 - 0.3 * x2)); t2 <- rexp(n, 0.4); tc <- rexp(n, 0.3 * (1 + g))
    time <- pmin(t1, t2, tc)
    status <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    o <- order(time)
    d <- data.frame(time = time, status = status, x1 = x1, x2 = x2, g = g)[o, ]
    for (lab in c("~ 1", "~ strata(g)")) {
        cens <- surv_formula(lab)
        # propodds = NULL: the Fine-Gray model; its var is the sandwich
        # with the IPCW correction, its iid the coefficient influence
        peer <- mets::cifreg(timereg::Event(time, status) ~ x1 + x2, data = d, cause = 1,
                             cens.model = cens, propodds = NULL, cox.prep = TRUE)
        fit <- ketumo:::scalable_fit(d$time, d$status, cbind(d$x1, d$x2),
                                     strata = if (lab == "~ 1") NULL else d$g)
        expect_lt(sc_rel(fit$beta, peer$coef), 1e-10, label = paste(lab, "beta"))
        expect_lt(sc_rel(fit$var, peer$var), 1e-8, label = paste(lab, "var"))
        expect_lt(sc_rel(fit$beta_if, peer$iid), 1e-8, label = paste(lab, "beta_if"))
        pick <- c(5, 40, length(fit$event_time) - 2)
        H <- ketumo:::scalable_hazard_influence(fit, pick)
        for (k in seq_along(pick)) {
            # the peer's baseline at a time strictly between event times
            at <- mean(fit$event_time[pick[k] + 0:1])
            base <- mets::IIDbaseline.cifreg(peer, time = at)$base.iid[, 1]
            expect_lt(sc_rel(H[, k], base), 1e-8, label = paste(lab, "hazard influence", pick[k]))
        }
    }
})

test_that("the censoring Cox coefficients and their variance are coxph's with Breslow ties", {
    dat <- sc_simulate(800, 31, ties = 60, nstrata = 3)
    df <- data.frame(time = dat$time, cens = dat$cause == 0, c1 = dat$Zc[, 1], c2 = dat$Zc[, 2],
                     g = dat$strata)
    ctl <- survival::coxph.control(eps = 1e-10, iter.max = 100, timefix = FALSE)
    for (strat in c(FALSE, TRUE)) {
        fit <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, dat$Zc, if (strat) dat$strata)
        form <- surv_formula(paste("Surv(time, cens) ~ c1 + c2", if (strat) "+ strata(g)"))
        cph <- survival::coxph(form, data = df, ties = "breslow", control = ctl)
        expect_lt(sc_rel(fit$gamma, coef(cph)), 1e-8, label = paste(strat, "gamma"))
        expect_lt(sc_rel(fit$gamma_var, vcov(cph)), 1e-8, label = paste(strat, "gamma_var"))
    }
    fit <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, strata = dat$strata)
    expect_null(fit$gamma_var)
})

test_that("the hazard of a given beta and coefficient influence is the direct computation's", {
    # the reference engine's float fit, its hazard recomputed in double
    for (fx in 1:2) for (kind in kinds) for (corr in c(TRUE, FALSE)) {
        dat <- sc_fixture(fx)
        a <- pick_args(kind, dat)
        ref <- sc_reference(kind, dat$time, dat$cause, dat$Z, a$Zc, a$strata, corr)
        lab <- paste("fixture", fx, kind, if (corr) "corrected" else "uncorrected")
        direct <- sc_direct(kind, dat$time, dat$cause, dat$Z, a$Zc, a$strata, corr,
                            beta = ref$beta, beta_if = ref$beta_if)
        ne <- length(direct$event_time)
        h <- ketumo:::scalable_hazard(dat$time, dat$cause, dat$Z, a$Zc, a$strata, beta = ref$beta,
                                      beta_if = ref$beta_if, cens.correction = corr,
                                      which = c(ne, 1, 2))
        expect_true(h$converged, label = lab)
        expect_equal(h$event_time, direct$event_time, label = lab)
        expect_lt(sc_rel(h$cum_haz, direct$cum_haz), 1e-12, label = paste(lab, "cum_haz"))
        expect_lt(sc_rel(h$cum_haz_se, direct$cum_haz_se), 1e-10, label = paste(lab, "cum_haz_se"))
        expect_lt(sc_rel(h$influence, direct$cum_haz_if[, c(ne, 1, 2)]), 1e-10,
                  label = paste(lab, "influence"))
    }
    # a scalable fit: the same standard errors and columns as its own
    dat <- sc_simulate(500, 41, ties = 70, nstrata = 2)
    for (kind in kinds) {
        a <- pick_args(kind, dat)
        fit <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, a$Zc, a$strata)
        h <- ketumo:::scalable_hazard(dat$time, dat$cause, dat$Z, a$Zc, a$strata, beta = fit$beta,
                                      beta_if = fit$beta_if, which = 3:5)
        expect_lt(sc_rel(h$cum_haz_se, fit$cum_haz_se), 1e-10, label = kind)
        expect_lt(sc_rel(h$influence, ketumo:::scalable_hazard_influence(fit, 3:5)), 1e-10, label = kind)
        if (!is.null(a$Zc)) {
            expect_lt(sc_rel(h$gamma, fit$gamma), 1e-12, label = kind)
            expect_lt(sc_rel(h$gamma_var, fit$gamma_var), 1e-12, label = kind)
        }
    }
})

test_that("the hazard of a given beta reports failures with the library's outcome codes", {
    dat <- sc_fixture(2)
    bif <- matrix(0.01, length(dat$time), 2)
    # nobody censored: no censoring Cox model
    cause <- ifelse(dat$cause == 0, 2L, dat$cause)
    h <- ketumo:::scalable_hazard(dat$time, cause, dat$Z, dat$Zc, beta = c(0.1, 0.2), beta_if = bif)
    expect_false(h$converged)
    expect_identical(ketumo:::status_names(h$status), "cens_not_converged")
    expect_null(h$cum_haz_se)
    expect_null(h$influence)
    # a covariate that is zero for everyone: singular information
    h <- ketumo:::scalable_hazard(dat$time, dat$cause, cbind(dat$Z[, 1], 0), beta = c(0.1, 0),
                                  beta_if = bif, which = 1)
    expect_false(h$converged)
    expect_identical(ketumo:::status_names(h$status), "singular")
    expect_length(h$cum_haz, length(unique(dat$time[dat$cause == 1])))
    expect_null(h$cum_haz_se)
    expect_null(h$influence)
    expect_error(ketumo:::scalable_hazard(dat$time, dat$cause, dat$Z, beta = c(0.1, 0.2),
                                          beta_if = bif, which = 99), "out of range")
})

test_that("strata codes up to 100000 with few of them used give the fit of the compact codes", {
    dat <- sc_simulate(400, 51, ties = 50, nstrata = 3)
    wide <- c(7L, 54321L, 99999L)[dat$strata + 1L]
    for (kind in c("km_strata", "cox_strata")) {
        Zc <- if (kind == "cox_strata") dat$Zc else NULL
        compact <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, Zc, dat$strata)
        spread <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, Zc, wide)
        expect_lt(sc_rel(spread$var, compact$var), 1e-12, label = kind)
        expect_lt(sc_rel(spread$cum_haz_se, compact$cum_haz_se), 1e-12, label = kind)
        expect_lt(sc_rel(ketumo:::scalable_hazard_influence(spread, 2:4),
                         ketumo:::scalable_hazard_influence(compact, 2:4)), 1e-12, label = kind)
    }
})

test_that("risk scores out of range are either harmless or fail the fit clearly", {
    column_norms <- function(fit)
        sqrt(colSums(ketumo:::scalable_hazard_influence(fit, seq_along(fit$event_time))^2))
    # subjects 1 and 2, censored at time 0, are in no risk set: however
    # huge or tiny exp(z beta) is for them, nothing may move
    time <- c(0, 0, 1, 1, 2, 3, 4, 5, 6)
    cause <- c(0L, 0L, 1L, 1L, 1L, 0L, 1L, 1L, 0L)
    rest <- c(1.2, 0.5, -1, 1, 0.2, -0.4, 0.8)
    base <- ketumo:::scalable_fit(time, cause, cbind(c(-2, -2.6, rest)))
    for (big in c(-100, -400, -1e8, 1e8)) {
        fit <- ketumo:::scalable_fit(time, cause, cbind(c(big, 1.3 * big, rest)))
        for (part in c("beta", "var", "cum_haz", "cum_haz_se"))
            expect_equal(fit[[part]], base[[part]], tolerance = 1e-12, label = paste(part, big))
        expect_equal(column_norms(fit), fit$cum_haz_se, tolerance = 1e-12)
    }
    # the zc of a competing subject at time 0, before every censoring and
    # every event, cannot matter to the corrected Cox fit either
    time <- c(0, 0, 0.5, 1.5, 2, 5.5, 7, 7, 7, 7, 7, 7, 7, 7, 7)
    cause <- c(2L, 2L, 1L, 2L, 1L, 0L, 2L, 2L, 2L, 2L, 2L, 2L, 2L, 0L, -1L)
    Z <- cbind(c(-2.2, -1.2, -0.7, -2.4, 1.7, 1.3, -2.3, 0.2, 1.8, -2.3, -0.7, -2.5, -0.4, -2.4, -1.2))
    zc <- c(-2.3, -1.3, -2.4, -1.2, -2.3, -2.4, -2.5, -2.5, -2.5, -2.5, -2.5, -2.5, -2.4, -2.3)
    base <- ketumo:::scalable_fit(time, cause, Z, cbind(c(-2.5, zc)))
    for (zc0 in c(0.5, 1, 1.4)) {
        fit <- ketumo:::scalable_fit(time, cause, Z, cbind(c(zc0, zc)))
        for (part in c("beta", "gamma", "var", "cum_haz", "cum_haz_se"))
            expect_equal(fit[[part]], base[[part]], tolerance = 1e-9, label = paste(part, zc0))
        expect_equal(column_norms(fit), fit$cum_haz_se, tolerance = 1e-9)
    }
    # a subject at time 0.5, before the first censoring, with zc = 1e8:
    # exp(zc gamma) overflows, and the censoring model fails
    fit <- ketumo:::scalable_fit(c(0.5, 1, 2, 2.5, 3, 4, 5, 6, 7, 8), c(1L, 1L, 0L, 2L, 0L, 1L, 0L, 1L, 0L, 1L),
                                 cbind(c(0.1, -0.3, 0.5, 1, -1, 0.2, 0.7, -0.6, 0.3, -0.2)),
                                 cbind(c(1e8, 0.1, 1, -0.5, 1.2, -1, 0.8, 0.3, 1.5, -0.2)))
    expect_false(fit$converged)
    expect_identical(ketumo:::status_names(fit$status), "cens_not_converged")
    # separation: the event of interest has the larger z, beta runs off
    fit <- ketumo:::scalable_fit(c(0, 0), c(1L, 2L), cbind(c(-2.4, -2.5)))
    expect_false(fit$converged)
    expect_identical(ketumo:::status_names(fit$status), "km_not_converged")
    # a shift of z (a calendar year) leaves beta and var; the hazard at
    # z = 0, Lambda(t) exp(-shift beta), has the influence
    # exp(-shift beta) (IF_i(t) - shift Lambda(t) beta_if_i); where
    # exp(-shift beta) overflows the fit fails instead of reporting NaN
    time <- c(0, 0.5, 0.5, 1, 1.5, 2, 3, 3.5, 4, 5, 6, 7)
    cause <- c(1L, 1L, 0L, 2L, 1L, 0L, 1L, 1L, 0L, 2L, 1L, 0L)
    z <- c(0, 1, -1, 0.5, -0.3, 2, 0, -1.5, 0.2, 1, -0.7, 0)
    base <- ketumo:::scalable_fit(time, cause, cbind(z))
    infl <- ketumo:::scalable_hazard_influence(base, seq_along(base$event_time))
    for (shift in c(50, 1e3)) {
        fit <- ketumo:::scalable_fit(time, cause, cbind(z + shift))
        level <- exp(-shift * base$beta)
        expect_equal(fit$beta, base$beta, tolerance = 1e-12)
        expect_equal(fit$var, base$var, tolerance = 1e-10)
        expect_equal(fit$cum_haz, base$cum_haz * level, tolerance = 1e-10)
        moved <- infl - shift * base$beta_if[, 1] %o% base$cum_haz
        expect_equal(fit$cum_haz_se, level * sqrt(colSums(moved^2)), tolerance = 1e-8)
    }
    fit <- ketumo:::scalable_fit(time, cause, cbind(z + 1e4))
    expect_false(fit$converged)
    expect_identical(ketumo:::status_names(fit$status), "km_not_converged")
    # covariates that are not finite are refused
    expect_error(ketumo:::scalable_fit(time, cause, cbind(replace(z, 3, NaN))), "finite")
    expect_error(ketumo:::scalable_fit(time, cause, cbind(z), cbind(replace(z, 2, Inf))), "finite")
})
