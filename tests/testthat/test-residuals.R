# residuals() of fgweight fits against the residuals of the weighted coxph
# of the counting-process data that the Fine-Gray fit is.

rhs <- "age + hg + sex"
formula_of <- function(rhs) stats::as.formula(paste("Surv(etime, status) ~", rhs))

test_that("Kaplan-Meier weights: the residuals of the finegray() coxph, the influence uncorrected", {
    fgw_skip_long()
    d <- zph_mgus()
    peer <- zph_km_peer(d, rhs)
    fit <- fgweight(formula_of(rhs), data = d, cens.correction = FALSE)
    expect_lt(max(abs(coef(fit) - coef(peer))), 1e-10)
    for (type in c("schoenfeld", "scaledsch")) {
        ours <- residuals(fit, type)
        theirs <- residuals(peer, type)
        expect_equal(rownames(ours), rownames(theirs), label = type)
        expect_lt(max(abs(ours - theirs)), 1e-8, label = type)
    }
    for (type in c("dfbeta", "score")) {
        theirs <- residuals(peer, type, collapse = peer$row_id, weighted = TRUE)
        expect_lt(max(abs(residuals(fit, type) - theirs)) / max(abs(theirs)), 1e-8, label = type)
    }
    expect_equal(residuals(fit, "dfbetas"), sweep(residuals(fit, "dfbeta"), 2, sqrt(diag(vcov(fit))), "/"))
})

test_that("Cox-model weights: the residuals of the coxph on the Cox-weight expansion", {
    cs <- zph_cox_case()
    fit <- fgweight(Surv(time, cause) ~ age10 + male + hgb, data = cs$d,
                    censoring = ~ age10 + male, cens.correction = FALSE)
    expect_lt(max(abs(coef(fit) - coef(cs$peer))), 1e-8)
    for (type in c("schoenfeld", "scaledsch"))
        expect_lt(max(abs(residuals(fit, type) - residuals(cs$peer, type))), 1e-8, label = type)
    theirs <- residuals(cs$peer, "dfbeta", collapse = cs$peer$row_id, weighted = TRUE)
    expect_lt(max(abs(residuals(fit, "dfbeta") - theirs)) / max(abs(theirs)), 1e-8)
})

test_that("a reference fit's Schoenfeld residuals are those of coxph at its coefficients on its data", {
    fgw_skip_long()
    d <- zph_mgus(single = TRUE)
    fit <- fgweight(formula_of(rhs), data = d, engine = "reference")
    peer <- zph_km_peer(d, rhs, init = coef(fit))
    for (type in c("schoenfeld", "scaledsch"))
        expect_lt(max(abs(residuals(fit, type) - residuals(peer, type))), 1e-8, label = type)
})

test_that("dfbeta is the influence the variance is formed from, with the censoring correction", {
    d <- fgw_mgus(1:400)
    for (censoring in list(~ 1, ~ age)) {
        fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = censoring)
        expect_equal(crossprod(residuals(fit, "dfbeta")), vcov(fit), tolerance = 1e-12)
    }
})

test_that("rows left out by na.exclude are NA in the per-subject residuals, absent from the event rows", {
    d <- fgw_mgus(which(!is.na(survival::mgus2$hgb))[1:300])
    d$hgb[c(3, 50)] <- NA
    excl <- fgweight(Surv(etime, status) ~ age + hgb, data = d, na.action = na.exclude)
    omit <- fgweight(Surv(etime, status) ~ age + hgb, data = d, na.action = na.omit)
    for (type in c("dfbeta", "dfbetas", "score")) {
        r <- residuals(excl, type)
        expect_identical(dim(r), c(300L, 2L))
        expect_true(all(is.na(r[c(3, 50), ])))
        expect_equal(r[-c(3, 50), ], residuals(omit, type), label = type)
    }
    expect_identical(residuals(excl, "schoenfeld"), residuals(omit, "schoenfeld"))
    expect_identical(nrow(residuals(excl, "schoenfeld")), excl$counts[["events"]])
})

test_that("collapse sums the rows of a group; the failures say what is wrong", {
    d <- fgw_mgus(1:300)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    family <- (seq_len(300) - 1) %/% 3
    expect_equal(residuals(fit, "dfbeta", collapse = family),
                 rowsum(residuals(fit, "dfbeta"), family))
    expect_error(residuals(fit, "dfbeta", collapse = 1:10),
                 "'collapse' has 10 values for the 300 rows of the fit", fixed = TRUE)
    nov <- fgweight(Surv(etime, status) ~ age + sex, data = d, variance = FALSE)
    expect_error(residuals(nov, "dfbeta"),
                 "residuals of type \"dfbeta\" need the variance of the coefficients; refit with variance = TRUE",
                 fixed = TRUE)
    expect_equal(residuals(nov, "schoenfeld"), residuals(fit, "schoenfeld"))
})

test_that("case weights: the residuals of the weighted coxph of the expansion", {
    fgw_skip_long()
    cs <- zph_weighted_case()
    fit <- fgweight(Surv(etime, status) ~ age + hg + sex, data = cs$d, weights = w,
                    cens.correction = FALSE)
    expect_lt(max(abs(coef(fit) - coef(cs$peer))), 1e-8)
    for (type in c("schoenfeld", "scaledsch"))
        expect_lt(max(abs(residuals(fit, type) - residuals(cs$peer, type))), 1e-8, label = type)
    theirs <- residuals(cs$peer, "dfbeta", collapse = cs$peer$row_id, weighted = TRUE)
    expect_lt(max(abs(residuals(fit, "dfbeta") - theirs)) / max(abs(theirs)), 1e-8)
})

test_that("a clustered fit's influence residuals are summed within its clusters", {
    d <- fgw_mgus(1:300)
    d$family <- (seq_len(300) - 1) %/% 4
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, cluster = family)
    r <- residuals(fit, "dfbeta")
    expect_identical(dim(r), c(75L, 2L))
    expect_equal(crossprod(r), vcov(fit), tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(r, residuals(fit, "dfbeta", collapse = d$family))
    expect_identical(nrow(residuals(fit, "dfbeta", collapse = FALSE)), 300L)
})

test_that("predict(type = lp | risk): coxph's linear predictor and its robust standard error", {
    fgw_skip_long()
    d <- zph_mgus()
    peer <- zph_km_peer(d, rhs)
    fit <- fgweight(formula_of(rhs), data = d, cens.correction = FALSE)
    nd <- d[c(1, 10, 200, 700), ]
    ours <- predict(fit, nd, type = "lp", reference = "zero", se.fit = TRUE)
    theirs <- predict(peer, nd, type = "lp", reference = "zero", se.fit = TRUE)
    expect_lt(max(abs(ours$fit - theirs$fit)), 1e-10)
    expect_lt(max(abs(ours$se.fit / theirs$se.fit - 1)), 1e-8)
    # (the standard error of the risk is exp(lp) se(lp), by the delta method;
    # predict.coxph gives sqrt(exp(lp)) se(lp))
    risk <- predict(fit, nd, type = "risk", reference = "zero", se.fit = FALSE)
    expect_lt(max(abs(risk / predict(peer, nd, type = "risk", reference = "zero") - 1)), 1e-10)
})

test_that("predict(type = lp | risk) is centred at the fit's means and pads the rows na.exclude left out", {
    d <- fgw_mgus(which(!is.na(survival::mgus2$hgb))[1:300])
    d$hgb[c(3, 50)] <- NA
    fit <- fgweight(Surv(etime, status) ~ age + hgb, data = d, na.action = na.exclude)
    at_mean <- predict(fit, as.data.frame(t(fit$means)), type = "lp", se.fit = TRUE)
    expect_equal(unname(c(at_mean$fit, at_mean$se.fit)), c(0, 0))
    lp <- predict(fit, type = "lp")
    expect_identical(lp, predict(fit, type = "lp", se.fit = FALSE))
    expect_identical(length(lp), 300L)
    expect_true(all(is.na(lp[c(3, 50)])))
    expect_equal(lp, fitted(fit) - sum(fit$means * coef(fit)))
    risk <- predict(fit, type = "risk", se.fit = TRUE)
    expect_equal(risk$fit, exp(lp))
    expect_equal(risk$se.fit, exp(lp) * predict(fit, type = "lp", se.fit = TRUE)$se.fit)
    nov <- fgweight(Surv(etime, status) ~ age + hgb, data = d, variance = FALSE, na.action = na.exclude)
    expect_error(predict(nov, type = "lp", se.fit = TRUE), "the fit has no variance", fixed = TRUE)
    expect_equal(predict(nov, type = "lp", se.fit = FALSE), predict(fit, type = "lp", se.fit = FALSE),
                 tolerance = 1e-10)
})

test_that("tied times, zero weights and delayed entry: the Schoenfeld residuals of the expansion's coxph", {
    for (model in names(zph_design_cases())) {
        cs <- zph_design_cases()[[model]]
        expect_lt(max(abs(coef(cs$fit) - coef(cs$peer))), 1e-10, label = model)
        for (type in c("schoenfeld", "scaledsch"))
            expect_lt(max(abs(by_time(residuals(cs$fit, type)) - by_time(residuals(cs$peer, type)))),
                      1e-8, label = paste(model, type))
    }
})
