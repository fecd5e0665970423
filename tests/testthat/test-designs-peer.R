# Case weights and delayed entry: fgweight() against the weighted Cox fit
# of the counting-process expansion built in helper-designs.R, and the
# expansion itself against survival's product-limit, Aalen-Johansen and
# finegray() estimates.

dg_rel <- function(x, ref) max(abs(as.numeric(x) - as.numeric(ref))) / max(abs(as.numeric(ref)))

# The censoring models: the fgweight() formula and what the oracle needs.
dg_models <- list(km = list(censoring = ~ 1, strata = FALSE, cox = FALSE),
                  km_strata = list(censoring = ~ strata(g), strata = TRUE, cox = FALSE),
                  cox = list(censoring = ~ zc, strata = FALSE, cox = TRUE),
                  cox_strata = list(censoring = ~ zc + strata(g), strata = TRUE, cox = TRUE))

# Data sets with tied times: simulated (integer entries and exits, a few
# zero weights) and mgus2 on the age scale.
dg_sets <- local({
    cache <- NULL
    function() {
        if (is.null(cache))
            cache <<- list(sim = dg_simulate(300, 7, zeros = 4L), mgus2 = dg_mgus_age())
        cache
    }
})

# The expansion of `d` for a censoring model, with or without the entry
# times and the weights; gamma the censoring Cox coefficients (NULL:
# coxph()'s).
dg_oracle <- function(d, model, truncated, weighted, gamma = NULL)
{
    m <- dg_models[[model]]
    dg_expand(d$exit, d$status, entry = if (truncated) d$entry, w = if (weighted) d$w,
              strata = if (m$strata) d$g, Zc = if (m$cox) d["zc"], gamma = gamma)
}

# fgweight() of x1 + x2 on `d`, Surv(entry, exit, status) when truncated,
# weights = w when weighted.
dg_engine <- function(d, model, truncated, weighted, ...)
{
    lhs <- if (truncated) quote(Surv(entry, exit, status)) else quote(Surv(exit, status))
    args <- list(formula = eval(bquote(.(lhs) ~ x1 + x2)), data = d,
                 censoring = dg_models[[model]]$censoring, ...)
    if (weighted) args$weights <- quote(w)
    do.call(fgweight, args)
}

# Compares one uncorrected fit with the oracle: coefficients, baseline
# hazard at the fit's coefficients, and the variance, coxph's robust
# variance of the expansion with the rows of a subject as one cluster.
# The censoring Cox coefficients are coxph()'s to 1e-3 only (the engine's
# Newton-Raphson for them stops at its tolerance of 1e-5, a step or so
# before coxph's at 1e-11: 2.6e-4 apart on mgus2), so the expansion is
# built with the fit's.
dg_expect_oracle <- function(d, model, truncated, weighted, label)
{
    fit <- dg_engine(d, model, truncated, weighted, cens.correction = FALSE)
    gamma <- NULL
    if (dg_models[[model]]$cox) {
        gamma <- fit$censoring$coefficients[, "coef"]
        own <- attr(dg_oracle(d, model, truncated, weighted), "gamma")
        expect_lt(dg_rel(gamma, own), 1e-3, label = paste(label, "gamma"))
    }
    ex <- dg_oracle(d, model, truncated, weighted, gamma)
    X <- as.matrix(d[, c("x1", "x2")])
    peer <- survival::coxph(survival::Surv(start, stop, status) ~ x1 + x2,
                            data = dg_with_covariates(ex, X), weights = weight,
                            cluster = id, ties = "breslow", control = dg_control())
    expect_lt(max(abs(coef(fit) - coef(peer))), 1e-8, label = paste(label, "beta"))
    bh <- dg_breslow(ex, X, coef(fit))
    at <- findInterval(fit$basehaz$time, bh$time)
    expect_lt(dg_rel(fit$basehaz$hazard, c(0, cumsum(bh$dlambda))[at + 1L]), 1e-10,
              label = paste(label, "basehaz"))
    expect_lt(dg_rel(vcov(fit), vcov(peer)), 1e-7, label = paste(label, "uncorrected var"))
}

test_that("the oracle's censoring and truncation curves are survfit's product-limit estimates", {
    d <- dg_sets()$sim
    pos <- d$w > 0
    G <- survival::survfit(survival::Surv(entry, exit, status == 0) ~ g, data = d[pos, ],
                           weights = w)
    H <- survival::survfit(survival::Surv(-exit, -entry, rep(TRUE, sum(pos))) ~ g,
                           data = d[pos, ], weights = w)
    cens <- dg_censoring_model(d$entry, d$exit, d$status, d$w, d$g, NULL)
    logH <- dg_truncation_model(d$entry, d$exit, d$w, d$g)
    for (s in 0:1) {
        st <- cens$steps[[as.character(s)]]
        expect_gt(length(st$v), 5L)
        j <- which(d$g == s)[1L]
        expect_lt(dg_rel(exp(cens$logG(j, st$v)),
                         summary(G[s + 1L], times = st$v)$surv), 1e-12, label = paste("G", s))
        # survfit's time runs backwards: -t ascending, from the last entry,
        # at the entry times and between them
        t <- seq(max(d$entry[d$g == s]), 0.5, by = -0.5)
        expect_lt(dg_rel(exp(logH(j, t)), summary(H[s + 1L], times = -t, extend = TRUE)$surv),
                  1e-12, label = paste("H", s))
    }
})

test_that("the cumulative incidence of the oracle's risk sets is the Aalen-Johansen estimate", {
    # Exact where no censoring time equals a failure time; ties among the
    # failures and the entries are kept.
    sim <- dg_simulate(400, 2, half_censor = TRUE)
    expect_gt(anyDuplicated(sim$exit[sim$status == 1]), 0L)
    expect_gt(anyDuplicated(sim$entry), 0L)
    mgus <- dg_mgus_age(distinct = TRUE)
    cases <- list(list(sim, FALSE, FALSE), list(sim, FALSE, TRUE), list(sim, TRUE, FALSE),
                  list(sim, TRUE, TRUE), list(mgus, TRUE, TRUE))
    for (cs in cases) {
        d <- cs[[1]]
        entry <- if (cs[[2]]) d$entry
        w <- if (cs[[3]]) d$w
        bh <- dg_breslow(dg_expand(d$exit, d$status, entry = entry, w = w))
        expect_lt(max(abs(1 - cumprod(1 - bh$dlambda) -
                          dg_aalen_johansen(d$exit, d$status, bh$time, entry = entry, w = w))),
                  1e-10, label = paste(nrow(d), cs[[2]], cs[[3]]))
    }
})

test_that("the oracle's delayed-entry risk sets are finegray()'s", {
    # finegray() estimates the censoring and entry distributions without
    # the case weights, and breaks ties its own way: distinct times, no
    # weights.
    set.seed(5)
    d <- dg_simulate(400, 3)
    d$exit <- d$exit + runif(nrow(d), 0, 1e-3)
    d$entry <- d$entry + runif(nrow(d), 0, 1e-4)
    d$state <- factor(d$status, 0:2)
    X <- as.matrix(d[, c("x1", "x2")])
    ex <- dg_expand(d$exit, d$status, entry = d$entry)
    ours <- survival::coxph(survival::Surv(start, stop, status) ~ x1 + x2,
                            data = dg_with_covariates(ex, X), weights = weight,
                            cluster = id, ties = "breslow", control = dg_control())
    fg <- survival::finegray(survival::Surv(entry, exit, state) ~ x1 + x2 + id, data = d, id = id,
                             timefix = FALSE)
    peer <- survival::coxph(survival::Surv(fgstart, fgstop, fgstatus) ~ x1 + x2, data = fg,
                            weights = fgwt, cluster = id, ties = "breslow", control = dg_control())
    expect_lt(max(abs(coef(ours) - coef(peer))), 1e-10)
    expect_lt(dg_rel(vcov(ours), vcov(peer)), 1e-10)
})

test_that("fits with and without weights and entry are the weighted Cox fits of the oracle's expansion", {
    for (set in names(dg_sets())) {
        d <- dg_sets()[[set]]
        expect_lt(length(unique(d$exit)), nrow(d))
        for (model in names(dg_models))
            for (truncated in c(FALSE, TRUE))
                for (weighted in c(FALSE, TRUE))
                    dg_expect_oracle(d, model, truncated, weighted,
                                     paste(set, model, if (truncated) "entry", if (weighted) "weighted"))
    }
})

test_that("integer weights give finegray()'s fit of the repeated rows, each row's copies one cluster", {
    # Kaplan-Meier censoring; distinct times, where finegray()'s ties
    # cannot differ.  The rows are repeated because finegray(weights = w)
    # is another fit: it multiplies the weights of its rows by w but
    # estimates its censoring Kaplan-Meier unweighted (0.1 % apart in the
    # coefficients on mgus2 with weights 1-3).
    set.seed(9)
    d <- dg_simulate(300, 11)
    d$exit <- d$exit + runif(nrow(d), 0, 1e-3)
    d$w <- sample(1:3, nrow(d), replace = TRUE)
    long <- d[rep(seq_len(nrow(d)), d$w), ]
    long$copy <- seq_len(nrow(long))
    long$state <- factor(long$status, 0:2)
    fg <- survival::finegray(survival::Surv(exit, state) ~ x1 + x2 + id, data = long,
                             timefix = FALSE)
    peer <- survival::coxph(survival::Surv(fgstart, fgstop, fgstatus) ~ x1 + x2, data = fg,
                            weights = fgwt, cluster = id, ties = "breslow", control = dg_control())
    fit <- fgweight(Surv(exit, status) ~ x1 + x2, data = d, weights = w, cens.correction = FALSE)
    expect_lt(max(abs(coef(fit) - coef(peer))), 1e-6)
    expect_lt(dg_rel(vcov(fit), vcov(peer)), 1e-6)
})

test_that("entry times all zero give the fit without entry exactly", {
    d <- dg_sets()$sim
    zero <- d
    zero$entry <- 0
    for (model in names(dg_models))
        for (weighted in c(FALSE, TRUE)) {
            label <- paste(model, if (weighted) "weighted")
            a <- dg_engine(zero, model, TRUE, weighted)
            b <- dg_engine(d, model, FALSE, weighted)
            expect_identical(coef(a), coef(b), label = label)
            expect_identical(a$basehaz, b$basehaz, label = label)
            expect_identical(vcov(a), vcov(b), label = label)
        }
})

test_that("the engine's cumulative incidence without covariates is the Aalen-Johansen estimate", {
    # A covariate whose coefficient is held at 0; Kaplan-Meier censoring,
    # no censoring time equal to a failure time.
    for (d in list(dg_simulate(400, 2, half_censor = TRUE, zeros = 5L), dg_mgus_age(distinct = TRUE))) {
        n <- nrow(d)
        h <- ketumo:::scalable_hazard(d$exit, as.integer(d$status), matrix(d$x2), beta = 0,
                                      beta_if = matrix(0, n, 1), cens.correction = FALSE,
                                      weights = d$w, entry = d$entry)
        aj <- dg_aalen_johansen(d$exit, d$status, h$event_time, entry = d$entry, w = d$w)
        expect_lt(max(abs(1 - cumprod(1 - diff(c(0, h$cum_haz))) - aj)), 1e-10, label = n)
    }
})

test_that("integer weights with delayed entry are repeated rows, each row's copies one cluster", {
    d <- dg_sets()$sim
    d$w <- rep_len(c(1, 3, 2, 1, 2), nrow(d))
    long <- d[rep(seq_len(nrow(d)), d$w), ]
    for (model in names(dg_models)) {
        m <- dg_models[[model]]
        engine <- function(x, w) {
            ketumo:::scalable_fit(x$exit, as.integer(x$status), as.matrix(x[, c("x1", "x2")]),
                                  Zc = if (m$cox) as.matrix(x["zc"]), strata = if (m$strata) x$g,
                                  weights = w, entry = x$entry)
        }
        a <- engine(d, d$w)
        b <- engine(long, NULL)
        for (out in c("beta", "cum_haz", "info"))
            expect_lt(dg_rel(a[[out]], b[[out]]), 1e-10, label = paste(model, out))
        fa <- dg_engine(d, model, TRUE, TRUE)
        fb <- dg_engine(long, model, TRUE, FALSE, cluster = quote(id))
        expect_lt(dg_rel(vcov(fa), vcov(fb)), 1e-10, label = paste(model, "corrected var"))
        expect_lt(dg_rel(fa$basehaz$se, fb$basehaz$se), 1e-10, label = paste(model, "hazard se"))
    }
})
