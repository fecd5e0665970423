# cens.ties = "left": a competing subject j weighs G(t-) / G(X_j-) at a
# later event time t, every censoring survival taken at its left limit, so
# that a censoring tied with an event comes after it (cmprsk::crr's
# convention); "right", the default, weighs G(t) / G(X_j).  The corrected
# variance pairs each censoring martingale with the weights over [X_j, t)
# instead of (X_j, t].
#
# Measured on these data: coefficients 1.6e-8 (mgus2) and 2e-14
# (Melanoma) from crr and FGR, 2e-9 and 7e-15 from crr(cengroup = sex);
# influences 3e-10 or less from the numerical derivatives (four models,
# case weights, delayed entry); conventions on untied data 1e-15 apart.

ct_mgus <- function(rows = NULL)
{
    d <- fgw_mgus(rows)
    d$male <- as.numeric(d$sex == "M")
    d
}

ct_melanoma <- function()
{
    e <- new.env()
    utils::data("Melanoma", package = "riskRegression", envir = e)
    d <- e$Melanoma
    d$male <- as.numeric(d$sex == "Male")
    d$ulc <- as.numeric(d$ulcer == "present")
    d
}

# The peers' fits of a data set: crr with and without the censoring
# groups g, and FGR.
ct_peers <- function(d, time, status, X, g)
{
    Z <- as.matrix(d[, X])
    fgr_formula <- stats::as.formula(paste0("prodlim::Hist(", time, ", ", status, ") ~ ",
                                            paste(X, collapse = " + ")))
    list(crr = cmprsk::crr(d[[time]], d[[status]], Z, gtol = 1e-12),
         cengroup = cmprsk::crr(d[[time]], d[[status]], Z, cengroup = d[[g]], gtol = 1e-12),
         fgr = riskRegression::FGR(fgr_formula, data = d, cause = 1, gtol = 1e-12)$crrFit)
}

test_that("the risk sets of a small tied fixture are those worked out by hand", {
    # time 2 holds an event, a censoring and a competing event; Y(2) = 6 and
    # Y(4) = 2, so G(2) = 5/6 and G(4) = 5/12.  At beta = 0 the sums s0 are
    # the subjects at risk plus the competing subjects' weights, at t = 2,
    # 3, 5:
    #   right: 6 + 5/6,  3 + 5/6 + 1,   1 + 5/12 + 1/2  (G(t) / G(X))
    #   left:  6 + 1,    3 + 5/6 + 5/6, 1 + 5/12 + 5/12  (G(t-) / G(X-))
    time <- c(1, 2, 2, 2, 3, 4, 5)
    cause <- c(2L, 1L, 0L, 2L, 1L, 0L, 1L)
    Z <- cbind(c(0.3, -1, 0.5, 1.2, -0.4, 0.8, 0.1))
    expected <- list(right = c(6 + 5 / 6, 3 + 5 / 6 + 1, 1 + 5 / 12 + 1 / 2),
                     left = c(7, 3 + 5 / 3, 1 + 5 / 6))
    for (ties in names(expected)) {
        m <- ketumo:::scalable_moments(time, cause, Z, beta = 0, ties = ties)
        expect_equal(m$event_time, c(2, 3, 5))
        expect_equal(m$s0, expected[[ties]], tolerance = 1e-15, label = ties)
    }
    # Cox censoring weights at a given gamma: G_i(t-) = exp(-rc_i Lc(t-)),
    # Lc the Breslow hazard with the tied event in its risk set
    zc <- cbind(c(0.2, -0.5, 1, 0.4, -1, 0.6, 0.3))
    gamma <- 0.7
    rc <- exp(gamma * drop(zc))
    Lc <- function(u) sum(vapply(c(2, 4), function(v) if (v <= u) 1 / sum(rc[time >= v]) else 0, 0))
    at <- function(t, left) Lc(if (left) t - 0.5 else t)
    for (ties in c("right", "left")) {
        left <- ties == "left"
        s0 <- vapply(c(2, 3, 5), function(t) {
            j <- which(cause == 2L & time < t)
            sum(time >= t) + sum(exp(-rc[j] * (at(t, left) - vapply(time[j], at, 0, left = left))))
        }, 0)
        m <- ketumo:::scalable_moments(time, cause, Z, Zc = zc, beta = 0, gamma = gamma, ties = ties)
        expect_equal(m$s0, s0, tolerance = 1e-15, label = paste("Cox", ties))
    }
})

test_that("with left limits the Kaplan-Meier fit is crr's and FGR's on tied real data", {
    # mgus2 (months): 317 of its 409 censorings tie with an event or a
    # competing event, and "right" moves the coefficients by 3.4e-3.  crr's
    # standard errors differentiate the weights as if they were G(t) /
    # G(X), not the G(t-) / G(X-) of its estimate, so on mgus2 they differ
    # from the derivative of that estimate (which the test below checks)
    # by 1.8e-4.  Melanoma (days) has ties, none of a censoring with an
    # event: there the two conventions are one and the standard errors
    # agree as well (1e-15).
    skip_if_not_installed("cmprsk")
    skip_if_not_installed("riskRegression")
    fgw_skip_long()
    sets <- list(mgus2 = list(d = ct_mgus(), f = Surv(etime, status) ~ age + male,
                              time = "etime", X = c("age", "male"), se_tol = 1e-3),
                 Melanoma = list(d = ct_melanoma(), f = Surv(time, status) ~ age + male + logthick + ulc,
                                 time = "time", X = c("age", "male", "logthick", "ulc"),
                                 se_tol = 1e-6))
    for (nm in names(sets)) {
        s <- sets[[nm]]
        peers <- ct_peers(s$d, s$time, "status", s$X, "sex")
        left <- fgweight(s$f, data = s$d, cens.ties = "left")
        strata <- fgweight(s$f, data = s$d, cens.ties = "left", censoring = ~ strata(sex))
        for (p in c("crr", "fgr")) {
            expect_lt(nd_rel(coef(left), peers[[p]]$coef), 1e-6, label = paste(nm, p, "coef"))
            expect_lt(nd_rel(left$se, sqrt(diag(peers[[p]]$var))), s$se_tol, label = paste(nm, p, "se"))
        }
        # every sex's largest time is at or after the last event, where
        # crr's group curves drop to 0
        expect_lt(nd_rel(coef(strata), peers$cengroup$coef), 1e-6, label = paste(nm, "cengroup coef"))
    }
    right <- fgweight(sets$mgus2$f, data = sets$mgus2$d)
    expect_gt(nd_rel(coef(right), ct_peers(sets$mgus2$d, "etime", "status", c("age", "male"), "sex")$crr$coef),
              1e-3)
})

test_that("on tied real data the left-limit standard errors are the derivative of the estimate", {
    d <- ct_mgus(seq(1, 1384, by = 5))
    infl <- nd_influence(d$etime, d$status, cbind(d$age, d$male), censoring = "nelson-aalen",
                         ties = "left")
    fit <- fgweight(Surv(etime, status) ~ age + male, data = d, cens.ties = "left")
    expect_lt(nd_rel(coef(fit), infl$beta), 1e-6)
    expect_lt(nd_rel_var(vcov(fit), crossprod(infl$beta_if)), 1e-6)
    expect_lt(nd_rel(fit$basehaz$se, sqrt(colSums(infl$hazard_if^2))), 1e-6)
})

ct_dat <- nd_simulate(200, 2)
# the censoring models, with their covariates and strata in the data d
ct_models <- list(
    km = list(censoring = ~ 1, Zc = function(d) NULL, strata = function(d) NULL),
    km_strata = list(censoring = ~ strata(g), Zc = function(d) NULL, strata = function(d) d$g),
    cox = list(censoring = ~ w + x1, Zc = function(d) cbind(d$w, d$x1),
               strata = function(d) NULL),
    cox_strata = list(censoring = ~ w + strata(g), Zc = function(d) cbind(d$w),
                      strata = function(d) d$g))

test_that("left-limit influences are the derivatives in the case weights, for every censoring model", {
    # targets as in test-numderiv.R: the censoring model held (uncorrected,
    # 1e-8), refitted (Cox models, 1e-6) or in the Nelson-Aalen form of the
    # product-limit derivative (1e-6, and 1e-3 of the exact one); each
    # also against the derivative of the "right" estimate, which it misses
    for (model in names(ct_models)) {
        m <- ct_models[[model]]
        one <- function(censoring, ties)
            nd_influence(ct_dat$time, ct_dat$status, cbind(ct_dat$x1, ct_dat$x2), m$Zc(ct_dat),
                         m$strata(ct_dat), censoring, ties = ties)
        fit <- function(corrected)
            fgweight(Surv(time, status) ~ x1 + x2, data = ct_dat, censoring = m$censoring,
                     cens.correction = corrected, cens.ties = "left")
        linear <- if (is.null(m$Zc(ct_dat))) "nelson-aalen" else "refit"
        fixed <- one("fixed", "left")
        plain <- fit(FALSE)
        expect_lt(nd_rel(coef(plain), fixed$beta), 1e-10, label = paste(model, "beta"))
        expect_lt(nd_rel(plain$basehaz$hazard, fixed$hazard), 1e-10, label = paste(model, "hazard"))
        for (q in names(d <- nd_discrepancy(plain, fixed)))
            expect_lt(d[[q]], 1e-8, label = paste(model, "uncorrected", q))
        corrected <- fit(TRUE)
        for (q in names(d <- nd_discrepancy(corrected, one(linear, "left"))))
            expect_lt(d[[q]], 1e-6, label = paste(model, "corrected", q))
        if (linear == "nelson-aalen")
            for (q in names(d <- nd_discrepancy(corrected, one("refit", "left"))))
                expect_lt(d[[q]], 1e-3, label = paste(model, "exact derivative", q))
        expect_gt(max(nd_discrepancy(corrected, one(linear, "right"))), 1e-4,
                  label = paste(model, "against the right-limit derivative"))
    }
})

test_that("left limits hold with case weights, delayed entry and clusters", {
    # case weights: the corrected influences against the derivatives.
    # Delayed entry: the coefficients' influence with the entry distribution
    # refitted; the hazard's, which takes the entry distribution in through
    # the coefficients only, given the coefficients' influence with it held
    # (as test-scalable-designs.R checks "right").  Clusters: the variance
    # and the hazard's standard errors are the norms of the cluster sums of
    # the influences.
    dat <- nd_simulate(120, 7)
    dat$entry <- local({
        set.seed(9)
        e <- round(pmax(dat$time - round(stats::runif(nrow(dat), 0.1, 3), 1), -0.5), 1)
        ifelse(e >= dat$time, round(dat$time - 0.1, 1), e)
    })
    dat <- dat[order(dat$time), ]
    dat$cw <- local({ set.seed(11); round(stats::runif(nrow(dat), 0.3, 2.5), 2) })
    dat$family <- rep_len(1:40, nrow(dat))
    Z <- cbind(dat$x1, dat$x2)
    for (model in names(ct_models)) {
        m <- ct_models[[model]]
        Zc <- m$Zc(dat)
        g <- m$strata(dat)
        linear <- if (is.null(Zc)) "nelson-aalen" else "refit"
        infl <- nd_influence(dat$time, dat$status, Z, Zc, g, linear, weights = dat$cw, ties = "left")
        fit <- fgweight(Surv(time, status) ~ x1 + x2, data = dat, censoring = m$censoring,
                        weights = cw, cens.ties = "left")
        for (q in names(d <- nd_discrepancy(fit, infl)))
            expect_lt(d[[q]], 1e-6, label = paste(model, "weights", q))

        strata <- if (!is.null(g)) as.integer(factor(g)) - 1L
        held <- nd_influence(dat$time, dat$status, Z, Zc, g, linear, entry = dat$entry,
                             truncation = "fixed", ties = "left")
        refit <- nd_influence(dat$time, dat$status, Z, Zc, g, linear, entry = dat$entry,
                              ties = "left")
        ef <- ketumo:::scalable_fit(dat$time, dat$status, Z, Zc, strata, entry = dat$entry,
                                    ties = "left")
        expect_lt(nd_rel(ef$beta, refit$beta), 1e-10, label = paste(model, "entry beta"))
        expect_lt(sc_rel(ef$beta_if, refit$beta_if), 1e-8, label = paste(model, "entry beta_if"))
        hz <- ketumo:::scalable_hazard(dat$time, dat$status, Z, Zc, strata, beta = ef$beta,
                                       beta_if = held$beta_if, which = seq_along(ef$event_time),
                                       entry = dat$entry, ties = "left")
        expect_lt(sc_rel(hz$influence, held$hazard_if), 1e-8, label = paste(model, "entry hazard"))

        cl <- fgweight(Surv(time, status) ~ x1 + x2, data = dat, censoring = m$censoring,
                       cluster = family, cens.ties = "left")
        B <- rowsum(cl$beta_if, dat$family)
        H <- rowsum(ketumo:::hazard_influence(cl, seq_len(nrow(cl$basehaz))), dat$family)
        expect_lt(nd_rel_var(vcov(cl), crossprod(B)), 1e-12, label = paste(model, "clustered var"))
        expect_lt(nd_rel(cl$basehaz$se, sqrt(colSums(H^2))), 1e-10,
                  label = paste(model, "clustered hazard se"))
    }
})

test_that("without ties the two conventions give the same fit", {
    set.seed(4)
    n <- 300
    d <- data.frame(x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.5), w = stats::rnorm(n),
                    g = sample(c("a", "b"), n, replace = TRUE))
    t1 <- stats::rexp(n, 0.3 * exp(0.5 * d$x1))
    t2 <- stats::rexp(n, 0.3)
    tc <- stats::rexp(n, 0.2 * exp(0.4 * d$w))
    d$time <- pmin(t1, t2, tc)
    d$status <- ifelse(tc == d$time, 0, ifelse(t1 == d$time, 1, 2))
    expect_false(anyDuplicated(d$time) > 0)
    new <- data.frame(x1 = c(-1, 1), x2 = c(0, 1))
    for (model in names(ct_models)) {
        cens <- ct_models[[model]]$censoring
        fits <- lapply(c(right = "right", left = "left"), function(ties)
            fgweight(Surv(time, status) ~ x1 + x2, data = d, censoring = cens, cens.ties = ties))
        a <- fits$right
        b <- fits$left
        expect_lt(nd_rel(coef(b), coef(a)), 1e-12, label = paste(model, "coef"))
        expect_lt(nd_rel_var(vcov(b), vcov(a)), 1e-12, label = paste(model, "var"))
        expect_equal(b$basehaz$time, a$basehaz$time)
        expect_lt(nd_rel(b$basehaz$hazard, a$basehaz$hazard), 1e-12, label = paste(model, "hazard"))
        expect_lt(nd_rel(b$basehaz$se, a$basehaz$se), 1e-12, label = paste(model, "hazard se"))
        pa <- predict(a, new, times = c(0.5, 2))
        pb <- predict(b, new, times = c(0.5, 2))
        expect_lt(nd_rel(pb$se, pa$se), 1e-12, label = paste(model, "predict se"))
    }
})

test_that("the residuals and the refits of a left-limit fit keep its convention", {
    # the Schoenfeld residuals sum to the score, 0 at the fit only under
    # the fit's own risk sets
    fit <- fgweight(Surv(time, status) ~ x1 + x2, data = ct_dat, censoring = ~ w + x1,
                    cens.ties = "left")
    r <- residuals(fit, type = "schoenfeld")
    expect_lt(max(abs(colSums(r))), 1e-8)
    expect_identical(update(fit, . ~ . - x2)$cens.ties, "left")
})

test_that("the fitted object, print and summary state the convention", {
    left <- fgweight(Surv(time, status) ~ x1 + x2, data = ct_dat, cens.ties = "left")
    right <- fgweight(Surv(time, status) ~ x1 + x2, data = ct_dat)
    expect_identical(left$cens.ties, "left")
    expect_identical(right$cens.ties, "right")
    said <- "left limits G(t-)"
    expect_true(any(grepl(said, capture.output(print(left)), fixed = TRUE)))
    expect_true(any(grepl(said, capture.output(print(summary(left))), fixed = TRUE)))
    expect_false(any(grepl("left limit", capture.output(print(right), print(summary(right))))))
})

test_that("the reference engine and bad values of cens.ties are refused", {
    expect_error(fgweight(Surv(time, status) ~ x1 + x2, data = ct_dat, engine = "reference",
                          cens.ties = "left"),
                 "the reference engine counts a censoring at time t in the censoring survival at t")
    ref <- fgweight(Surv(time, status) ~ x1 + x2, data = ct_dat, engine = "reference",
                    cens.ties = "right")
    expect_identical(ref$cens.ties, "right")
    for (bad in list("middle", NA_character_, 1, character(0)))
        expect_error(fgweight(Surv(time, status) ~ x1 + x2, data = ct_dat, cens.ties = bad),
                     "'cens.ties' must be \"right\" or \"left\"", fixed = TRUE)
})
