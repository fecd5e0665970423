# Censoring weights for every subject in the risk set (cens.weights =
# "all"): each subject at risk at t weighs 1 / G_i(min(t, X_i)) and each
# event 1 / G_i(t), the survivals at their left limits with cens.ties =
# "left".
#
# The estimates and the standard errors against the numerical derivative
# in each subject's case weight (helper-numderiv.R, all = TRUE), on the
# data of test-numderiv.R, for the four censoring models and both tie
# conventions.  Tolerances, relative: the estimates 1e-10; the variance,
# hazard and incidence standard errors 1e-8 against the derivative with
# the censoring model held (uncorrected) and against the corrected one in
# the Nelson-Aalen form of the product-limit curves (Kaplan-Meier) or
# with the Cox model refitted; 1e-3 against the exact derivative of the
# product-limit curves (the linearisation gap, as in test-numderiv.R).
# Measured: estimates 1.6e-15 (against survival::coxph on the split data
# 8e-15), variance and standard errors 2.5e-10
# (Nelson-Aalen form and Cox), 4.8e-4 (exact product-limit derivative).

nd_dat <- nd_simulate(200, 2)
aw_models <- list(
    km = list(censoring = ~ 1, Zc = NULL, strata = NULL),
    km_strata = list(censoring = ~ strata(g), Zc = NULL, strata = nd_dat$g),
    cox = list(censoring = ~ w + x1, Zc = cbind(nd_dat$w, nd_dat$x1), strata = NULL),
    cox_strata = list(censoring = ~ w + strata(g), Zc = cbind(nd_dat$w), strata = nd_dat$g))

aw_fit <- function(model, ties, corrected, data = nd_dat, ...)
    fgweight(Surv(time, status) ~ x1 + x2, data = data, censoring = aw_models[[model]]$censoring,
             cens.correction = corrected, cens.ties = ties, cens.weights = "all", ...)

aw_influence <- function(model, ties, censoring, weights = NULL)
{
    m <- aw_models[[model]]
    nd_influence(nd_dat$time, nd_dat$status, cbind(nd_dat$x1, nd_dat$x2), m$Zc, m$strata,
                 censoring, ties = ties, all = TRUE, weights = weights)
}

test_that("the estimates and standard errors of cens.weights = \"all\" are the derivatives in the case weights", {
    for (model in names(aw_models)) for (ties in c("right", "left")) {
        km <- is.null(aw_models[[model]]$Zc)
        lab <- paste(model, ties)
        fixed <- aw_influence(model, ties, "fixed")
        fit <- suppressMessages(aw_fit(model, ties, corrected = FALSE))
        expect_equal(fit$basehaz$time, fixed$event_time, tolerance = 1e-12, label = lab)
        expect_lt(nd_rel(fit$coefficients, fixed$beta), 1e-10, label = paste(lab, "beta"))
        expect_lt(nd_rel(fit$basehaz$hazard, fixed$hazard), 1e-10, label = paste(lab, "hazard"))
        d <- nd_discrepancy(fit, fixed)
        for (q in names(d)) expect_lt(d[[q]], 1e-8, label = paste(lab, "uncorrected", q))
        fit <- aw_fit(model, ties, corrected = TRUE)
        linear <- aw_influence(model, ties, if (km) "nelson-aalen" else "refit")
        d <- nd_discrepancy(fit, linear)
        for (q in names(d)) expect_lt(d[[q]], 1e-8, label = paste(lab, "corrected", q))
        if (km) {
            d <- nd_discrepancy(fit, aw_influence(model, ties, "refit"))
            for (q in names(d)) expect_lt(d[[q]], 1e-3, label = paste(lab, "exact", q))
        }
    }
})

test_that("cens.weights = \"all\" with sampling weights is the derivative in the case weights", {
    set.seed(7)
    wt <- stats::runif(nrow(nd_dat), 0.5, 2)
    for (model in c("km_strata", "cox")) {
        km <- is.null(aw_models[[model]]$Zc)
        infl <- aw_influence(model, "right", if (km) "nelson-aalen" else "refit", weights = wt)
        fit <- aw_fit(model, "right", corrected = TRUE, weights = wt)
        expect_lt(nd_rel(fit$coefficients, infl$beta), 1e-10, label = model)
        d <- nd_discrepancy(fit, infl)
        for (q in names(d)) expect_lt(d[[q]], 1e-8, label = paste(model, q))
    }
})

# An independent peer: survival::coxph on the data split at every event
# time, each piece of subject i weighted by 1 / G_i(min(t, X_i)) (the
# censoring curves from survival::survfit or survival::coxph and its
# Breslow hazard), gives the coefficients; the weights are constant
# between event times, which is all the Breslow partial likelihood reads.
aw_peer <- function(data, censoring, ties)
{
    te <- sort(unique(data$time[data$status == 1]))
    n <- nrow(data)
    cens <- survival::Surv(data$time, data$status == 0)
    # G_i at the times t
    G_of <- if (identical(censoring, "km")) {
        sf <- survival::survfit(cens ~ 1)
        function(i, t) stats::stepfun(sf$time, c(1, sf$surv), right = ties == "left")(t)
    } else {
        cf <- survival::coxph(cens ~ w + x1, data = data, ties = "breslow")
        bh <- survival::basehaz(cf, centered = FALSE)
        rc <- exp(drop(cbind(data$w, data$x1) %*% stats::coef(cf)))
        function(i, t) exp(-rc[i] * stats::stepfun(bh$time, c(0, bh$hazard), right = ties == "left")(t))
    }
    rows <- lapply(seq_len(n), function(i) {
        X <- data$time[i]
        stops <- c(te[te < X], X)
        if (data$status[i] == 2) stops <- c(stops, te[te > X])
        starts <- c(0, stops[-length(stops)])
        data.frame(start = starts, stop = stops,
                   event = as.integer(data$status[i] == 1 & stops == X),
                   w = G_of(i, pmin(stops, X)), x1 = data$x1[i], x2 = data$x2[i])
    })
    split <- do.call(rbind, rows)
    # (a piece of survival 0, the last of a subject censored there, holds
    # no event time)
    split <- split[split$w > 0, ]
    split$w <- 1 / split$w
    stats::coef(survival::coxph(survival::Surv(start, stop, event) ~ x1 + x2, data = split,
                                weights = w, ties = "breslow",
                                control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-13)))
}

test_that("cens.weights = \"all\" gives the coefficients of survival::coxph on the data split at the event times", {
    for (ties in c("right", "left")) {
        expect_equal(unname(coef(aw_fit("km", ties, corrected = TRUE))),
                     unname(aw_peer(nd_dat, "km", ties)), tolerance = 1e-10, label = paste("km", ties))
        expect_equal(unname(coef(aw_fit("cox", ties, corrected = TRUE))),
                     unname(aw_peer(nd_dat, "cox", ties)), tolerance = 1e-10, label = paste("cox", ties))
    }
})

# With one Kaplan-Meier curve the factor 1 / G(t) is common to the risk
# set at t: the weighted means and the hazard increments at a given beta
# are today's, but each event time's terms of the score weigh 1 / G(t),
# so that the coefficients are not today's.  With strata the factors
# differ across the risk set and the hazard differs too.
test_that("with plain Kaplan-Meier weights the hazard at the coefficients is today's, and the coefficients are not", {
    for (ties in c("right", "left")) {
        all <- aw_fit("km", ties, corrected = TRUE)
        today <- fgweight(Surv(time, status) ~ x1 + x2, data = nd_dat, cens.ties = ties)
        data <- nd_data(nd_dat$time, nd_dat$status, cbind(nd_dat$x1, nd_dat$x2))
        G <- nd_censoring(data, rep(1, data$n), numeric(0), left = ties == "left")$G
        own <- G[cbind(seq_len(data$n), data$own)]
        W <- data$at_risk * (G > 0) + data$after_competing * G / ifelse(own > 0, own, Inf)
        dL <- nd_increments(data$event * (G > 0), nd_sums(W, data$Z, coef(all))$S0)
        expect_equal(all$basehaz$hazard, cumsum(dL)[data$event_cols], tolerance = 1e-12)
        expect_gt(max(abs(coef(all) - coef(today))), 1e-3)
        strat <- aw_fit("km_strata", ties, corrected = TRUE)
        expect_gt(max(abs(coef(strat) - coef(all))), 1e-3)
    }
})

test_that("cens.weights = \"competing\" is today's fit and \"all\" is kept and printed", {
    given <- fgweight(Surv(time, status) ~ x1 + x2, data = nd_dat, censoring = ~ strata(g),
                      cens.weights = "competing")
    default <- fgweight(Surv(time, status) ~ x1 + x2, data = nd_dat, censoring = ~ strata(g))
    for (v in c("coefficients", "var", "basehaz")) expect_identical(given[[v]], default[[v]])
    expect_identical(given$cens.weights, "competing")
    fit <- aw_fit("cox", "right", corrected = TRUE)
    expect_identical(fit$cens.weights, "all")
    expect_output(print(fit), "cens.weights = \"all\"", fixed = TRUE)
    expect_output(print(summary(fit)), "cens.weights = \"all\"", fixed = TRUE)
    expect_false(any(grepl("cens.weights", capture.output(print(default)))))
    # the censoring Cox model is the default fit's
    today <- fgweight(Surv(time, status) ~ x1 + x2, data = nd_dat, censoring = ~ w + x1)
    expect_equal(fit$censoring$coefficients, today$censoring$coefficients, tolerance = 1e-8)
    # predictions and the stored influences agree
    nd <- data.frame(x1 = 0.3, x2 = 1)
    pr <- predict(fit, nd, times = fit$basehaz$time[10])
    expect_true(is.finite(pr$se) && pr$se > 0)
    expect_equal(dim(fit$beta_if), c(nrow(nd_dat), 2L))
})

test_that("subjects of weight 0 under cens.weights = \"all\" are the fit without them", {
    wt <- rep(c(1, 0, 1, 1, 2), length.out = nrow(nd_dat))
    for (model in c("km_strata", "cox_strata")) {
        zero <- aw_fit(model, "right", corrected = TRUE, weights = wt)
        m <- aw_models[[model]]
        without <- fgweight(Surv(time, status) ~ x1 + x2, data = nd_dat[wt > 0, ],
                            censoring = m$censoring, cens.weights = "all", weights = wt[wt > 0])
        expect_equal(coef(zero), coef(without), tolerance = 1e-12, label = model)
        expect_equal(vcov(zero), vcov(without), tolerance = 1e-10, label = model)
        expect_equal(zero$basehaz, without$basehaz, tolerance = 1e-10, label = model)
    }
})

test_that("cens.weights = \"all\" is refused where it is not computed", {
    f <- Surv(time, status) ~ x1 + x2
    expect_error(fgweight(f, data = nd_dat, cens.weights = "some"),
                 "'cens.weights' must be \"competing\" or \"all\"", fixed = TRUE)
    expect_error(fgweight(f, data = nd_dat, cens.weights = "all", engine = "reference"),
                 "the reference engine fits the weights of its recorded results only", fixed = TRUE)
    d <- nd_dat
    d$id <- rep(seq_len(100), 2)
    d$entry <- d$time / 2
    d$fw <- 2
    cases <- list(
        list(args = list(cluster = quote(id)), what = "this fit has clusters"),
        list(args = list(formula = Surv(entry, time, status) ~ x1 + x2), what = "this fit has delayed entry"),
        list(args = list(weights = quote(fw), weights.type = "frequency"), what = "this fit has frequency weights"),
        list(args = list(formula = Surv(time, status) ~ x2,
                         propensity = stats::glm(x2 ~ x1, family = stats::binomial, data = d)),
             what = "this fit has a propensity model"),
        list(args = list(formula = Surv(time, status) ~ x1 + strata(x2)),
             what = "this fit has strata in the regression"))
    for (cs in cases) {
        args <- utils::modifyList(list(formula = f, data = d, cens.weights = "all"), cs$args)
        expect_error(suppressWarnings(do.call(fgweight, args)), cs$what, fixed = TRUE)
    }
    fit <- aw_fit("km", "right", corrected = TRUE)
    expect_error(residuals(fit, type = "schoenfeld"), "not available for a fit with cens.weights = \"all\"", fixed = TRUE)
    expect_error(zph(fit), "not available for a fit with cens.weights = \"all\"", fixed = TRUE)
})
