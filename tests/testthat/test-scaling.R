# Covariates on any scale: the scalable engine standardises each column
# (src/scalable/standard.h), so that a covariate in dollars, in days or
# multiplied by 1e-153, in the regression and in the censoring Cox model,
# gives the fit of the covariate as recorded, moved to its scale.  With
# x' = a x + b: coefficient beta / a, variance and influence divided by a
# (twice for the variance), the baseline hazard at zero times
# exp(-b beta / a), the censoring coefficients likewise, and everything
# else (the other coefficients, the predictions at new data moved alike,
# z and p of the censoring coefficients) unchanged.

# mgus2 without the rows that lack hgb, with the four censoring models on
# age; the regression on age, sex and hgb.
scaling_data <- local({
    d <- fgw_mgus()
    d[!is.na(d$hgb), ]
})
scaling_censoring <- list(km = ~ 1, km_strata = ~ strata(sex), cox = ~ age,
                          cox_strata = ~ age + strata(sex))

# The fit with the columns named in `reg` and `cens` moved, each by c(a, b):
# the regression's own columns (and the new data, nd) for reg, a copy of age
# named agec, the censoring model's column, for cens.
scaling_fit <- function(censoring, reg = list(), cens = list(), nd = NULL)
{
    d <- scaling_data
    d$agec <- d$age
    move <- function(x, ab) ab[1] * x + ab[2]
    for (v in names(reg)) {
        d[[v]] <- move(d[[v]], reg[[v]])
        if (!is.null(nd)) nd[[v]] <- move(nd[[v]], reg[[v]])
    }
    for (v in names(cens)) d$agec <- move(d$agec, cens[[v]])
    censoring <- stats::as.formula(paste("~", gsub("\\bage\\b", "agec", deparse(censoring[[2]]))))
    fit <- fgweight(Surv(etime, status) ~ age + sex + hgb, data = d, censoring = censoring)
    list(fit = fit, nd = nd)
}

# Largest difference of x from y relative to scale (entrywise: y itself).
scaling_rel <- function(x, y, scale = y) max(abs(x - y) / abs(scale))

# a and b of each regression coefficient (sexM stays) and of the censoring
# coefficient, 1 and 0 where nothing is moved.
scaling_ab <- function(moved, names)
{
    a <- setNames(rep(1, length(names)), names)
    b <- setNames(rep(0, length(names)), names)
    for (v in intersect(names(moved), names)) {
        a[[v]] <- moved[[v]][1]
        b[[v]] <- moved[[v]][2]
    }
    list(a = a, b = b)
}

# The cases.  An income-like column: hgb x 1e4 + 5e4, whose coefficient
# (about 1e-6) puts the baseline hazard at zero near that of the data.
scaling_cases <- list(
    list(label = "age x 1e4", reg = list(age = c(1e4, 0)), cens = list(age = c(1e4, 0))),
    list(label = "age x 1e-6", reg = list(age = c(1e-6, 0)), cens = list(age = c(1e-6, 0))),
    list(label = "age x 1e-153", reg = list(age = c(1e-153, 0)), cens = list(age = c(1e-153, 0))),
    list(label = "hgb as an income", reg = list(hgb = c(1e4, 5e4))),
    list(label = "censoring age + 5e4", cens = list(age = c(1, 5e4))),
    # the issue's case: age in days and an income-like column
    list(label = "age in days, hgb as an income", reg = list(age = c(365.25, 0), hgb = c(1e3, 4e4)),
         cens = list(age = c(365.25, 0))))

test_that("a covariate moved to another scale gives the fit moved to that scale", {
    nd <- data.frame(age = c(55, 70, 85), sex = c("F", "M", "F"), hgb = c(10, 13, 15))
    times <- c(12, 60, 120, 240)
    tol <- 1e-10
    for (m in names(scaling_censoring)) {
        ref <- scaling_fit(scaling_censoring[[m]], nd = nd)
        p0 <- predict(ref$fit, ref$nd, times = times)
        cox <- m %in% c("cox", "cox_strata")
        for (cs in scaling_cases) {
            if (!cox && !length(cs$reg)) next
            lab <- paste(m, cs$label)
            new <- scaling_fit(scaling_censoring[[m]], cs$reg, if (cox) cs$cens, nd)
            fit <- new$fit
            ab <- scaling_ab(cs$reg, c("age", "hgb"))
            a <- c(ab$a[["age"]], sexM = 1, ab$a[["hgb"]])
            expect_lt(scaling_rel(coef(fit) * a, coef(ref$fit)), tol, label = lab)
            V0 <- vcov(ref$fit)
            expect_lt(scaling_rel(vcov(fit) * outer(a, a), V0, sqrt(outer(diag(V0), diag(V0)))),
                      tol, label = paste(lab, "vcov"))
            B0 <- residuals(ref$fit, "dfbeta")
            expect_lt(scaling_rel(t(t(residuals(fit, "dfbeta")) * a), B0,
                                  rep(apply(abs(B0), 2, max), each = nrow(B0))),
                      tol, label = paste(lab, "influence"))
            # the Schoenfeld residuals, from the risk-set sums of the
            # covariates as given
            S0 <- residuals(ref$fit, "schoenfeld")
            expect_lt(scaling_rel(t(t(residuals(fit, "schoenfeld")) / a), S0,
                                  rep(apply(abs(S0), 2, max), each = nrow(S0))),
                      tol, label = paste(lab, "Schoenfeld residuals"))
            # the baseline hazard and its standard error: the incidence
            # the first fit predicts at the covariates that the move takes
            # to zero is 1 - exp(-hazard), its se (1 - F) se
            zero <- data.frame(age = -ab$b[["age"]] / ab$a[["age"]], sex = "F",
                               hgb = -ab$b[["hgb"]] / ab$a[["hgb"]])
            bh <- fit$basehaz
            at0 <- predict(ref$fit, zero, times = bh$time)
            expect_lt(scaling_rel(bh$hazard, -log1p(-drop(at0$cif))), tol,
                      label = paste(lab, "baseline hazard"))
            expect_lt(scaling_rel(bh$se, drop(at0$se) / (1 - drop(at0$cif))), tol,
                      label = paste(lab, "baseline hazard se"))
            p <- predict(fit, new$nd, times = times)
            expect_lt(scaling_rel(p$cif, p0$cif), tol, label = paste(lab, "predicted incidence"))
            expect_lt(scaling_rel(p$se, p0$se), tol, label = paste(lab, "predicted se"))
            if (cox) {
                g0 <- ref$fit$censoring$coefficients
                g <- fit$censoring$coefficients
                ac <- scaling_ab(cs$cens, "age")$a
                expect_lt(scaling_rel(g[, 1:2] * ac, g0[, 1:2]), tol,
                          label = paste(lab, "censoring coefficient"))
                expect_lt(scaling_rel(g[, 3], g0[, 3]), tol, label = paste(lab, "censoring z"))
            }
        }
    }
})

test_that("results beyond the double range on the scale of a covariate are errors, not numbers", {
    # age x 1e-160: the standardised fit converges, but the variance of
    # its coefficient, some 1e316, is not a double
    for (m in c("km", "cox"))
        expect_error(scaling_fit(scaling_censoring[[m]], list(age = c(1e-160, 0)),
                                 if (m == "cox") list(age = c(1e-160, 0))),
                     "the coefficients, their variance or the information lie beyond the double-precision range on the scale of the covariates",
                     fixed = TRUE, label = m)
    # hgb + 5e4: the baseline hazard at zero is some e^480 times that of
    # the data, its standard errors' sums of squares overflow; the
    # coefficients and the predicted incidence are the unmoved fit's
    nd <- data.frame(age = c(55, 70), sex = c("F", "M"), hgb = c(10, 13))
    ref <- scaling_fit(~ 1, nd = nd)
    new <- scaling_fit(~ 1, list(hgb = c(1, 5e4)), nd = nd)
    expect_lt(scaling_rel(coef(new$fit), coef(ref$fit)), 1e-10)
    expect_error(predict(new$fit, new$nd, times = c(60, 120)),
                 "the standard errors of the predicted incidence are beyond the double-precision range",
                 fixed = TRUE)
    expect_lt(scaling_rel(predict(new$fit, new$nd, times = c(60, 120), se.fit = FALSE)$cif,
                          predict(ref$fit, ref$nd, times = c(60, 120), se.fit = FALSE)$cif), 1e-10)
})

test_that("the engine's calls take and give coefficients, influence and sums on the covariates' scale", {
    # the hazard at a coefficient vector and influence given (as for the
    # reference engine's fits) and at the censoring coefficients given, and
    # the risk-set sums, with columns 1e200 apart in scale, whose
    # information as given no pivot test can judge
    d <- scaling_data[order(scaling_data$etime), ]
    Z <- cbind(age = d$age, sexM = as.numeric(d$sex == "M"), hgb = d$hgb)
    Zc <- cbind(age = d$age)
    a <- c(1e-100, 1, 1e100)
    ac <- 1e-153
    fit <- ketumo:::scalable_fit(d$etime, d$status, Z, Zc)
    beta <- fit$beta / 2
    calls <- lapply(list(list(1, 1), list(a, ac)), function(s) {
        Zs <- t(t(Z) * s[[1]])
        list(h = ketumo:::scalable_hazard(d$etime, d$status, Zs, Zc * s[[2]], beta = beta / s[[1]],
                                          beta_if = t(t(fit$beta_if) / s[[1]]),
                                          gamma = fit$gamma / s[[2]], which = c(1, 20, 60)),
             m = ketumo:::scalable_moments(d$etime, d$status, Zs, Zc * s[[2]], beta = beta / s[[1]],
                                           gamma = fit$gamma / s[[2]]))
    })
    h0 <- calls[[1]]$h
    h1 <- calls[[2]]$h
    expect_true(h1$converged)
    expect_lt(scaling_rel(h1$cum_haz, h0$cum_haz), 1e-12)
    expect_lt(scaling_rel(h1$cum_haz_se, h0$cum_haz_se), 1e-12)
    expect_lt(scaling_rel(h1$influence, h0$influence, max(abs(h0$influence))), 1e-12)
    expect_lt(scaling_rel(h1$gamma * ac, h0$gamma), 1e-12)
    expect_lt(scaling_rel(h1$gamma_var * ac^2, h0$gamma_var), 1e-12)
    m0 <- calls[[1]]$m
    m1 <- calls[[2]]$m
    expect_lt(scaling_rel(m1$s0, m0$s0), 1e-12)
    expect_lt(scaling_rel(t(t(m1$s1) / a), m0$s1), 1e-12)
    s2 <- m1$s2
    for (e in seq_along(m1$s0)) s2[e, , ] <- s2[e, , ] / outer(a, a)
    expect_lt(scaling_rel(s2, m0$s2), 1e-12)
})
