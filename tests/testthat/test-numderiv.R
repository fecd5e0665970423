# The standard errors of fgweight() against the empirical influence of the
# case weights (helper-numderiv.R): subject i's influence on beta and on
# the baseline hazard is the numerical derivative of the estimates in its
# case weight, the censoring model held at its fit (uncorrected) or
# refitted (corrected).  The data: 200 subjects on a grid of 0.1 with ties
# within and across causes, two strata that differ in censoring and in
# covariate mix (nd_simulate).
#
# Tolerances, relative (variance entries against sqrt(V_aa V_bb)):
# - uncorrected: 1e-8 for the double-precision scalable engine;
# - targets that the engines' linearisation reproduces exactly (the
#   Nelson-Aalen form below, the Cox models' refit): 1e-6 in double
#   precision, 1e-4 for the single-precision reference engine, whose
#   rounding alone gives up to 1e-6;
# - the exact derivative of the product-limit censoring survival: 1e-3.
#   The variance routines linearise the product-limit estimate in its
#   Nelson-Aalen form, dG/G = -dM_c/Y, where the exact derivative has
#   Y - dN_c in the denominator: each censoring time's term differs by the
#   factor 1 / (1 - dN_c/Y).  On these data the two derivatives give
#   variances and standard errors that differ by at most 2.8e-4 (checked
#   below), well inside 1e-3.  For the Cox models the two derivatives are
#   one and the same.
#
# Measured agreement on these data (variance / hazard se / incidence se):
#   uncorrected, all four models: scalable 1e-10, reference 6e-7;
#   corrected, Kaplan-Meier and stratified Kaplan-Meier: against the
#   Nelson-Aalen form scalable 1e-10, reference 5e-7; against the exact
#   derivative 4.8e-5 / 2.8e-4 / 5.1e-5 (pooled) and 2.7e-4 / 2.4e-4 /
#   4.8e-4 (stratified), the linearisation gap above;
#   corrected, Cox and stratified Cox models: scalable 1.5e-10, reference
#   5.5e-7.

nd_dat <- nd_simulate(200, 2)
nd_models <- list(
    km = list(censoring = ~ 1, Zc = NULL, strata = NULL),
    km_strata = list(censoring = ~ strata(g), Zc = NULL, strata = nd_dat$g),
    cox = list(censoring = ~ w + x1, Zc = cbind(nd_dat$w, nd_dat$x1), strata = NULL),
    cox_strata = list(censoring = ~ w + strata(g), Zc = cbind(nd_dat$w), strata = nd_dat$g))
nd_infl <- lapply(nd_models, function(m) {
    one <- function(censoring)
        nd_influence(nd_dat$time, nd_dat$status, cbind(nd_dat$x1, nd_dat$x2),
                     m$Zc, m$strata, censoring)
    refit <- one("refit")
    list(fixed = one("fixed"), refit = refit,
         linear = if (is.null(m$Zc)) one("nelson-aalen") else refit)
})

nd_fit <- function(model, engine, corrected)
    fgweight(Surv(time, status) ~ x1 + x2, data = nd_dat,
             censoring = nd_models[[model]]$censoring,
             cens.correction = corrected, engine = engine)

nd_engines <- data.frame(engine = c("scalable", "reference"),
                         uncorrected_tol = c(1e-8, 1e-4), exact_tol = c(1e-6, 1e-4),
                         estimate_tol = c(1e-10, 1e-5))

test_that("uncorrected standard errors are the derivatives in the case weights with the censoring model held", {
    for (model in names(nd_models)) for (e in seq_len(nrow(nd_engines))) {
        eng <- nd_engines[e, ]
        infl <- nd_infl[[model]]$fixed
        fit <- nd_fit(model, eng$engine, corrected = FALSE)
        lab <- paste(model, eng$engine, "uncorrected")
        expect_equal(fit$basehaz$time, infl$event_time, tolerance = eng$estimate_tol,
                     label = paste(lab, "event times"))
        expect_lt(nd_rel(fit$coefficients, infl$beta), eng$estimate_tol, label = paste(lab, "beta"))
        expect_lt(nd_rel(fit$basehaz$hazard, infl$hazard), eng$estimate_tol, label = paste(lab, "hazard"))
        d <- nd_discrepancy(fit, infl)
        for (q in names(d)) expect_lt(d[[q]], eng$uncorrected_tol, label = paste(lab, q))
    }
})

test_that("corrected standard errors are the derivatives in the case weights with the censoring model refitted", {
    for (model in names(nd_models)) for (e in seq_len(nrow(nd_engines))) {
        eng <- nd_engines[e, ]
        fit <- nd_fit(model, eng$engine, corrected = TRUE)
        lab <- paste(model, eng$engine, "corrected")
        exact <- nd_discrepancy(fit, nd_infl[[model]]$refit)
        for (q in names(exact)) expect_lt(exact[[q]], 1e-3, label = paste(lab, q, "(refit)"))
        linear <- nd_discrepancy(fit, nd_infl[[model]]$linear)
        for (q in names(linear))
            expect_lt(linear[[q]], eng$exact_tol, label = paste(lab, q, "(Nelson-Aalen form)"))
    }
})

test_that("the check tells a corrected variance from an uncorrected one", {
    # the uncorrected standard errors miss the refitted censoring model's
    # derivative by 0.1-1.7 % on these data: each fails the checks above
    for (model in names(nd_models)) for (e in seq_len(nrow(nd_engines))) {
        eng <- nd_engines[e, ]
        fit <- nd_fit(model, eng$engine, corrected = FALSE)
        miss <- nd_discrepancy(fit, nd_infl[[model]]$linear)
        lab <- paste(model, eng$engine, "uncorrected against refit")
        expect_gt(max(miss), 2e-3, label = lab)
        expect_gt(min(miss), 5 * eng$exact_tol, label = lab)
    }
})

test_that("the product-limit survival's exact derivative and its Nelson-Aalen form differ by less than 5e-4 here", {
    for (model in c("km", "km_strata")) {
        a <- nd_infl[[model]]$refit
        b <- nd_infl[[model]]$linear
        pick <- nd_pick(a)
        expect_lt(nd_rel_var(crossprod(b$beta_if), crossprod(a$beta_if)), 5e-4, label = paste(model, "variance"))
        expect_lt(nd_rel(sqrt(colSums(b$hazard_if[, pick]^2)), sqrt(colSums(a$hazard_if[, pick]^2))),
                  5e-4, label = paste(model, "hazard se"))
    }
})

test_that("the weighted censoring fits of the influence helper are survival's", {
    # unequal case weights, so that the weighting itself is checked; one
    # stratum and two
    Surv <- survival::Surv
    strata <- survival::strata
    set.seed(7)
    cw <- stats::runif(nrow(nd_dat), 0.5, 1.5)
    Z <- cbind(nd_dat$x1, nd_dat$x2)
    ut <- sort(unique(nd_dat$time))
    # survival leaves out the strata of a single-stratum fit; survfit names
    # them "s=level", basehaz "level"
    of <- function(rows, name) if (is.null(rows)) TRUE else rows == name
    for (s in list(rep("all", nrow(nd_dat)), nd_dat$g)) {
        peer_data <- data.frame(nd_dat, s = s)
        km <- nd_censoring(nd_data(nd_dat$time, nd_dat$status, Z, strata = s), cw, numeric(0))
        sf <- summary(survival::survfit(Surv(time, status == 0) ~ s, peer_data, weights = cw),
                      times = ut, extend = TRUE)
        data <- nd_data(nd_dat$time, nd_dat$status, Z, cbind(nd_dat$w, nd_dat$x1), s)
        cox <- nd_censoring(data, cw, c(0, 0))
        peer <- survival::coxph(Surv(time, status == 0) ~ w + x1 + strata(s), peer_data,
                                weights = cw, ties = "breslow",
                                control = survival::coxph.control(eps = 1e-10, timefix = FALSE))
        expect_equal(cox$gamma, unname(coef(peer)), tolerance = 1e-8)
        bh <- survival::basehaz(peer, centered = FALSE)
        for (level in unique(s)) {
            j <- match(level, s)
            expect_equal(km$G[j, ], sf$surv[of(sf$strata, paste0("s=", level))],
                         tolerance = 1e-10, label = paste("product-limit survival of", level))
            own <- bh[of(bh$strata, level), ]
            expect_equal(cox$L[j, ] / exp(sum(data$Zc[j, ] * cox$gamma)),
                         stats::approx(own$time, own$hazard, ut, method = "constant",
                                       yleft = 0, rule = 2)$y,
                         tolerance = 1e-8, label = paste("Breslow hazard of", level))
        }
    }
})

test_that("on untied times the Nelson-Aalen form of the influence is mets::cifreg's", {
    # cifreg's censoring model ~ 1 or ~ strata(g) is the (stratum-wise)
    # Kaplan-Meier estimate, its iid and var the influence and variance with
    # the censoring term.  It takes another convention for tied times, so
    # the ties are broken here, on the first 100 subjects (the helper's work
    # grows with the square of the number of distinct times): every time
    # moves down by less than a step of the grid.
    skip_if_not_installed("mets")
    skip_if_not_installed("timereg")
    # cifreg's formulas see Event() and, for what it builds from them,
    # survival's Surv(), strata() and cluster()
    peer_env <- list2env(list(Event = timereg::Event), parent = asNamespace("survival"))
    set.seed(3)
    d <- transform(nd_dat[1:100, ], time = time - stats::runif(100, 0, 0.09))
    for (cens in c("1", "strata(g)")) {
        peer <- mets::cifreg(stats::as.formula("Event(time, status) ~ x1 + x2", env = peer_env),
                             data = d, cause = 1, propodds = NULL,
                             cens.model = stats::as.formula(paste("~", cens), env = peer_env))
        infl <- nd_influence(d$time, d$status, cbind(d$x1, d$x2),
                             strata = if (cens == "1") NULL else d$g, censoring = "nelson-aalen")
        expect_lt(nd_rel(unname(peer$coef), infl$beta), 1e-10, label = paste(cens, "beta"))
        expect_lt(nd_rel_var(peer$var, crossprod(infl$beta_if)), 1e-8, label = paste(cens, "variance"))
        expect_lt(max(abs(peer$iid - infl$beta_if)) / max(abs(infl$beta_if)), 1e-8,
                  label = paste(cens, "influence"))
    }
})
