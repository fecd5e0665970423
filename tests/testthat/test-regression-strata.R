# strata() in the regression formula: each stratum its own baseline
# subdistribution hazard, common coefficients, the censoring model that of
# all subjects.

# mgus2 with distinct times (fgw_mgus), so that the tie rules of the
# peers cannot differ, and the finegray + coxph(strata()) fit of it.
rs_mgus <- function()
{
    d <- fgw_mgus(distinct = TRUE)
    d[!is.na(d$hgb), ]
}
rs_peer <- function(d, rhs)
{
    fg <- survival::finegray(surv_formula("Surv(etime, factor(status, 0:2)) ~ ."), data = d,
                             etype = "1", timefix = FALSE)
    survival::coxph(surv_formula(paste("Surv(fgstart, fgstop, fgstatus) ~", rhs)),
                    weights = fgwt, data = fg, cluster = id, ties = "breslow",
                    control = survival::coxph.control(timefix = FALSE, eps = 1e-11))
}

test_that("strata() in the formula is finegray + coxph(strata()): coefficients, robust se, hazard by stratum", {
    # Measured: 5e-16 (coefficients), 1.4e-14 (variance), 1e-14 (hazards).
    d <- rs_mgus()
    fit <- fgweight(Surv(etime, status) ~ age + hgb + strata(sex), data = d,
                    cens.correction = FALSE)
    peer <- rs_peer(d, "age + hgb + strata(sex)")
    expect_lt(max(abs(coef(fit) - coef(peer))), 1e-8)
    expect_lt(nd_rel_var(vcov(fit), vcov(peer)), 1e-8)
    bh <- survival::basehaz(peer, centered = FALSE)
    expect_identical(levels(fit$basehaz$strata), c("F", "M"))
    for (s in levels(fit$basehaz$strata)) {
        mine <- fit$basehaz[fit$basehaz$strata == s, ]
        theirs <- bh[bh$strata == s & bh$time %in% d$etime[d$status == 1 & d$sex == s], ]
        expect_equal(mine$time, theirs$time)
        expect_lt(nd_rel(mine$hazard, theirs$hazard), 1e-8, label = s)
    }
    # the stratified baseline moves the coefficients away from the pooled fit's
    pooled <- fgweight(Surv(etime, status) ~ age + hgb, data = d, cens.correction = FALSE)
    expect_gt(max(abs(coef(pooled) - coef(fit))), 1e-3)
})

test_that("the censoring weights are those of all subjects, whatever the regression strata", {
    # With the censoring stratified on the regression stratum, the weights
    # of each stratum are its own Kaplan-Meier, as in the subsets' fits; with
    # pooled censoring, they are not.
    d <- rs_mgus()
    fit <- fgweight(Surv(etime, status) ~ age + hgb + strata(sex), data = d,
                    censoring = ~ strata(sex), cens.correction = FALSE)
    fg <- survival::finegray(surv_formula("Surv(etime, factor(status, 0:2)) ~ . + strata(sex)"),
                             data = d, etype = "1", timefix = FALSE)
    peer <- survival::coxph(surv_formula("Surv(fgstart, fgstop, fgstatus) ~ age + hgb + strata(sex)"),
                            weights = fgwt, data = fg, cluster = id, ties = "breslow",
                            control = survival::coxph.control(timefix = FALSE, eps = 1e-11))
    expect_lt(max(abs(coef(fit) - coef(peer))), 1e-8)
    expect_lt(nd_rel_var(vcov(fit), vcov(peer)), 1e-8)
    pooled <- fgweight(Surv(etime, status) ~ age + hgb + strata(sex), data = d,
                       cens.correction = FALSE)
    expect_gt(max(abs(coef(pooled) - coef(fit))), 1e-4)
})

test_that("the corrected variance with regression strata is the derivative in each subject's case weight", {
    # nd_simulate's data with a regression stratum of three levels apart
    # from the censoring strata g; with case weights and delayed entry too.
    # Kaplan-Meier models against the Nelson-Aalen form, Cox models against
    # the refit.  The hazard's standard error is checked without entry:
    # with entry it takes in the estimated entry distribution through the
    # coefficients only, as without strata (test-scalable-designs.R).
    # Measured: 3.3e-10 (variance), 7e-11 (hazard se); the uncorrected
    # against the censoring model held, 1.8e-10.
    d <- nd_simulate(200, 2)
    d$centre <- c("u", "v", "z")[(seq_len(nrow(d)) * 7) %% 3 + 1]
    d$e0 <- ifelse(seq_len(nrow(d)) %% 3 == 0, pmin(d$time / 2, 0.5), 0)
    d$cw <- 0.5 + (seq_len(nrow(d)) %% 5) / 4
    models <- list(km = list(~ 1, NULL, NULL), km_strata = list(~ strata(g), NULL, d$g),
                   cox = list(~ w + x1, cbind(d$w, d$x1), NULL),
                   cox_strata = list(~ w + strata(g), cbind(d$w), d$g))
    for (m in names(models)) for (entry in c(FALSE, TRUE)) for (corr in c(TRUE, FALSE)) {
        mod <- models[[m]]
        lab <- sprintf("%s, entry %s, correction %s", m, entry, corr)
        form <- if (!corr) "fixed" else if (is.null(mod[[2]])) "nelson-aalen" else "refit"
        infl <- nd_influence(d$time, d$status, cbind(d$x1, d$x2), mod[[2]], mod[[3]], form,
                             weights = if (entry) d$cw, entry = if (entry) d$e0,
                             truncation = if (corr) "refit" else "fixed", rstrata = d$centre)
        fit <- suppressMessages(if (entry)
            fgweight(Surv(e0, time, status) ~ x1 + x2 + strata(centre), data = d,
                     censoring = mod[[1]], weights = cw, cens.correction = corr)
        else fgweight(Surv(time, status) ~ x1 + x2 + strata(centre), data = d,
                      censoring = mod[[1]], cens.correction = corr))
        expect_lt(nd_rel(coef(fit), infl$beta), 1e-10, label = paste(lab, "beta"))
        expect_lt(nd_rel(fit$basehaz$hazard, infl$hazard), 1e-10, label = paste(lab, "hazard"))
        expect_identical(fit$basehaz$time, infl$event_time)
        expect_lt(nd_rel_var(vcov(fit), crossprod(infl$beta_if)), 1e-6,
                  label = paste(lab, "variance"))
        expect_lt(max(abs(fit$beta_if - infl$beta_if)) / max(abs(infl$beta_if)), 1e-6,
                  label = paste(lab, "influence"))
        if (!entry)
            expect_lt(nd_rel(fit$basehaz$se, sqrt(colSums(infl$hazard_if^2))), 1e-6,
                      label = paste(lab, "hazard se"))
    }
})

test_that("several rows per subject and clusters with regression strata: the derivative in each subject's weight", {
    # nd_simulate's subjects split at a grid time, x1 and w changing at
    # the split (as in test-several-rows.R); the regression stratum is the
    # subject's; the variance sums the rows within subject, and with
    # clusters of two subjects within cluster.  Measured 2e-10.
    set.seed(4)
    d <- nd_simulate(150, 3)
    d$id <- seq_len(nrow(d))
    d$stop <- d$time
    d$start <- 0
    d$centre <- c("u", "v")[d$id %% 2 + 1]
    cut <- round(runif(nrow(d)) * d$stop, 1)
    split <- cut > 0 & cut < d$stop
    first <- transform(d, stop = ifelse(split, cut, stop), status = ifelse(split, 0L, status))
    second <- transform(d[split, ], start = cut[split], x1 = x1 + 1, w = -w)
    s <- rbind(first, second)
    s <- s[order(s$stop, s$id), ]
    expect_gt(sum(split), 60)
    s$cl <- (s$id + 1) %/% 2
    followed <- ave(s$start, s$id, FUN = function(v) v < max(v)) == 1
    status <- ifelse(followed, -1L, s$status)
    enters <- ave(s$start, s$id, FUN = function(v) v == min(v)) == 1
    for (m in c("km", "cox_strata")) {
        cens <- if (m == "km") ~ 1 else ~ w + strata(g)
        Zc <- if (m == "km") NULL else cbind(s$w)
        infl <- nd_influence(s$stop, status, cbind(s$x1, s$x2), Zc, if (m != "km") s$g,
                             if (m == "km") "nelson-aalen" else "refit",
                             entry = s$start, id = s$id, enters = enters, rstrata = s$centre)
        fit <- suppressMessages(fgweight(Surv(start, stop, status) ~ x1 + x2 + strata(centre),
                                         data = s, id = id, censoring = cens))
        expect_lt(nd_rel(coef(fit), infl$beta), 1e-10, label = paste(m, "beta"))
        expect_lt(nd_rel_var(vcov(fit), crossprod(infl$beta_if)), 1e-6, label = paste(m, "variance"))
        expect_lt(nd_rel(fit$basehaz$se, sqrt(colSums(infl$hazard_if^2))), 1e-6,
                  label = paste(m, "hazard se"))
        clustered <- suppressMessages(fgweight(Surv(start, stop, status) ~ x1 + x2 + strata(centre),
                                               data = s, id = id, censoring = cens, cluster = cl))
        byc <- rowsum(infl$beta_if, (unique(s$id) + 1) %/% 2)
        hbyc <- rowsum(infl$hazard_if, (unique(s$id) + 1) %/% 2)
        expect_lt(nd_rel_var(vcov(clustered), crossprod(byc)), 1e-6, label = paste(m, "clustered"))
        expect_lt(nd_rel(clustered$basehaz$se, sqrt(colSums(hbyc^2))), 1e-6,
                  label = paste(m, "clustered hazard se"))
    }
})

test_that("predict() and plot() take each row's stratum from newdata", {
    # The incidence and its standard error against the delta method on the
    # derivative in the case weights at the hazard of the row's stratum;
    # measured 1e-10.
    d <- nd_simulate(200, 2)
    d$centre <- c("u", "v", "z")[(seq_len(nrow(d)) * 7) %% 3 + 1]
    infl <- nd_influence(d$time, d$status, cbind(d$x1, d$x2), NULL, d$g, "nelson-aalen",
                         rstrata = d$centre)
    fit <- suppressMessages(fgweight(Surv(time, status) ~ x1 + x2 + strata(centre), data = d,
                                     censoring = ~ strata(g)))
    bh <- fit$basehaz
    k <- c(which(bh$strata == "v")[5], which(bh$strata == "z")[9], which(bh$strata == "u")[2])
    nd <- data.frame(x1 = c(-1, 0.8, 0.3), x2 = c(0, 1, 1), centre = c("v", "z", "u"))
    pr <- predict(fit, nd, times = bh$time[k])
    for (j in seq_along(k)) {
        x <- unlist(nd[j, 1:2])
        expect_lt(nd_rel(pr$cif[j, j], 1 - exp(-infl$hazard[k[j]] * exp(sum(x * infl$beta)))), 1e-10)
        expect_lt(nd_rel(pr$se[j, j], nd_cif_se(infl, k[j], x)), 1e-6)
    }
    # a row's incidence steps at its own stratum's event times only
    path <- predict(fit, nd[1, ], se.fit = FALSE)
    expect_identical(path$time, c(0, sort(unique(bh$time))))
    steps <- path$time[-1][diff(path$cif[, 1]) > 0]
    expect_identical(steps, bh$time[bh$strata == "v"])
    expect_error(predict(fit, data.frame(x1 = 0, x2 = 0, centre = "q"), times = 1),
                 "^the regression stratum strata\\(centre\\) of row 1 of newdata \\(q\\) is not one of the fit's strata \\(u, v, z\\)$")
    expect_error(predict(fit, data.frame(x1 = 0, x2 = 0), times = 1),
                 "^newdata must give the regression stratum strata\\(centre\\)")
    expect_error(predict(fit, times = 1),
                 "^the fit has a baseline hazard for each stratum of strata\\(centre\\): give newdata with the stratum of each row$")
    expect_error(predict(fit, transform(nd[1, ], who = 1), id = who, times = 1),
                 "predict() along a covariate path (id) takes a fit with one baseline hazard, and this fit has strata in the regression",
                 fixed = TRUE)
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    drawn <- plot(fit, newdata = nd[1:2, ])
    expect_identical(unname(drawn$cif),
                     unname(predict(fit, nd[1:2, ], times = c(0, sort(unique(bh$time))))$cif))
})

test_that("frequency weights, the left limits and one stratum fit as their equivalents", {
    # Frequency weights are the data with each row repeated (1e-12); a
    # single stratum is the fit without strata (identical); the left limits
    # against the derivative in the case weights (measured 1.5e-10).
    d <- nd_simulate(120, 2)
    d$centre <- c("u", "v", "z")[(seq_len(nrow(d)) * 7) %% 3 + 1]
    d$k <- 1 + seq_len(nrow(d)) %% 3
    f <- Surv(time, status) ~ x1 + x2 + strata(centre)
    ff <- suppressMessages(fgweight(f, data = d, weights = k, weights.type = "frequency",
                                    censoring = ~ w))
    fe <- suppressMessages(fgweight(f, data = d[rep(seq_len(nrow(d)), d$k), ], censoring = ~ w))
    expect_lt(max(abs(coef(ff) - coef(fe))), 1e-12)
    expect_lt(nd_rel_var(vcov(ff), vcov(fe)), 1e-12)
    expect_lt(nd_rel(ff$basehaz$se, fe$basehaz$se), 1e-12)
    nd <- data.frame(x1 = 0.3, x2 = 1, centre = "v")
    expect_lt(nd_rel(predict(ff, nd, times = 2)$se, predict(fe, nd, times = 2)$se), 1e-12)
    d$one <- "a"
    f1 <- fgweight(Surv(time, status) ~ x1 + x2 + strata(one), data = d)
    f0 <- fgweight(Surv(time, status) ~ x1 + x2, data = d)
    for (q in c("coefficients", "var")) expect_identical(f1[[q]], f0[[q]])
    expect_identical(f1$basehaz[c("time", "hazard", "se")], f0$basehaz)
    infl <- nd_influence(d$time, d$status, cbind(d$x1, d$x2), NULL, NULL, "nelson-aalen",
                         rstrata = d$centre, ties = "left")
    fl <- fgweight(f, data = d, cens.ties = "left")
    expect_lt(nd_rel_var(vcov(fl), crossprod(infl$beta_if)), 1e-6)
    expect_lt(nd_rel(fl$basehaz$se, sqrt(colSums(infl$hazard_if^2))), 1e-6)
})

test_that("the methods of a stratified fit work or refuse with the reason", {
    d <- rs_mgus()
    fit <- fgweight(Surv(etime, status) ~ age + hgb + strata(sex), data = d)
    out <- utils::capture.output(print(fit))
    expect_true("Design: a baseline hazard for each of the 2 strata of sex (F, M), the coefficients common" %in% out)
    expect_true("  a baseline hazard for each of the 2 strata of sex (F, M), the coefficients common" %in%
                utils::capture.output(print(summary(fit))))
    # Wald tests and the tidy table from the coefficients and their variance
    expect_equal(anova(fit)["age", "Chisq"], unname(coef(fit)[1]^2 / vcov(fit)[1, 1]))
    expect_identical(broom::tidy(fit)$std.error, unname(fit$se))
    nd <- d[c(3, 8), ]
    expect_identical(riskRegression::predictRisk(fit, newdata = nd, times = c(50, 100)),
                     unname(t(predict(fit, nd, times = c(50, 100), se.fit = FALSE)$cif)))
    expect_error(residuals(fit), "^residuals\\(\\) is not available for a fit with strata\\(sex\\) in the formula: they are formed from the risk sets of one baseline hazard$")
    expect_error(ketumo:::hazard_influence(fit, 1:2), "^the influence of the subjects on the baseline hazard is not available for a fit with strata\\(sex\\) in the formula: the engine forms it for one baseline hazard$")
    expect_error(zph(fit), "^zph\\(\\) is not available for a fit with strata\\(sex\\) in the formula: its scaled Schoenfeld residuals are formed from the risk sets of one baseline hazard$")
    expect_error(fgweight(Surv(etime, status) ~ age + strata(sex), data = d,
                          propensity = I(sex == "M") ~ age),
                 "^'propensity' does not go with strata\\(sex\\) in the formula: the propensity variance is formed for one baseline hazard$")
    # a stratum without an event of interest: its hazard is 0, said at the fit
    d$status[d$sex == "M" & d$status == 1] <- 2
    expect_warning(empty <- fgweight(Surv(etime, status) ~ age + strata(sex), data = d),
                   "^the regression stratum M of strata\\(sex\\) has no event of interest of positive weight: its baseline hazard is 0 throughout, and so is its predicted incidence$")
    expect_identical(levels(droplevels(empty$basehaz$strata)), "F")
})
