# fgweight() against the raw entry points, its handling of row order and
# missing values, and the object it returns.

test_that("fgweight() gives the numbers of the raw entry point for each censoring model", {
    d <- fgw_mgus(1:300, distinct = TRUE)
    d <- d[complete.cases(d), ]
    Z <- cbind(d$age, d$sex == "M")
    Zc <- cbind(d$hgb, d$creat)
    # the corrected stratified fits come from the within-stratum entries
    cases <- list(
        list("KM", ~ 1, NULL, NULL),
        list("KM_Strata", ~ strata(sex), NULL, d$sex, "ketumo_km_strata_within"),
        list("COX", ~ hgb + creat, Zc, NULL),
        list("COX_Strata", ~ hgb + creat + strata(sex), Zc, d$sex, "ketumo_cox_strata_within"))
    for (cs in cases) for (corr in c(TRUE, FALSE)) {
        fit <- fgweight(Surv(etime, status) ~ age + sex, data = d,
                        censoring = cs[[2]], cens.correction = corr, engine = "reference")
        raw <- raw_fit(cs[[1]], d$etime, d$status, Z, cs[[3]], cs[[4]],
                       skip = if (corr) 0 else 1,
                       entry = if (corr && length(cs) > 4) cs[[5]] else paste0("FGweight_", cs[[1]]))
        label <- paste(cs[[1]], if (corr) "corrected" else "uncorrected")
        expect_identical(unname(coef(fit)), raw$beta, label = label)
        expect_identical(unname(fit$beta_var), raw$beta_var, label = label)
        expect_identical(unname(fit$beta_if), raw$beta_if_orig, label = label)
        expect_identical(fit$basehaz$time, raw$event_time, label = label)
        expect_identical(fit$basehaz$hazard, raw$cum_haz, label = label)
        # the hazard's influence and se are formed in double precision, with
        # the censoring term when corrected (test-numderiv.R checks them);
        # without the correction the library's own are complete
        expect_equal(fit$basehaz$se, sqrt(colSums(fit$cum_haz_if^2)), tolerance = 1e-12,
                     label = label)
        if (!corr) {
            expect_equal(unname(fit$cum_haz_if), raw$cum_haz_if_orig, tolerance = 1e-4, label = label)
            expect_equal(fit$basehaz$se, raw$cum_haz_se, tolerance = 1e-5, label = label)
        }
        expect_identical(fit$censoring$model,
                         c(KM = "km", KM_Strata = "km_strata", COX = "cox",
                           COX_Strata = "cox_strata")[[cs[[1]]]])
    }
})

test_that("a shuffled data set gives the same fit with permuted influence rows", {
    d <- fgw_mgus(1:400)      # many tied times
    d <- d[complete.cases(d), ]
    set.seed(3)
    perm <- sample(nrow(d))
    for (cens in list(~ 1, ~ hgb + strata(sex))) for (engine in c("reference", "scalable")) {
        a <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = cens, engine = engine)
        b <- fgweight(Surv(etime, status) ~ age + sex, data = d[perm, ], censoring = cens,
                      engine = engine)
        expect_identical(coef(b), coef(a), label = engine)
        expect_identical(vcov(b), vcov(a), label = engine)
        expect_identical(summary(b)$coefficients, summary(a)$coefficients, label = engine)
        expect_identical(b$basehaz, a$basehaz, label = engine)
        expect_identical(b$beta_if, a$beta_if[perm, ], label = engine)
        if (engine == "reference")
            expect_identical(b$cum_haz_if, a$cum_haz_if[perm, ])
        # the rows carry the caller's row names
        expect_identical(rownames(b$beta_if), rownames(d)[perm], label = engine)
    }
})

test_that("vcov() is the crossproduct of the influence terms and matches the library's variances", {
    d <- fgw_mgus(1:500)
    for (cens in list(~ 1, ~ strata(sex), ~ age, ~ age + strata(sex))) {
        fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = cens)
        V <- vcov(fit)
        expect_equal(V, crossprod(fit$beta_if), ignore_attr = TRUE)
        expect_equal(diag(V), fit$beta_var, tolerance = 1e-4)
        expect_equal(fit$se, sqrt(diag(V)))
        ci <- confint(fit, level = 0.9)
        expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.95) * fit$se))
    }
})

test_that("the object records counts, the censoring model and what was asked", {
    d <- fgw_mgus(1:400)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d,
                    censoring = ~ hgb + strata(sex))
    expect_s3_class(fit, "fgweight")
    expect_identical(nobs(fit), sum(complete.cases(d[, c("etime", "status", "age", "sex", "hgb")])))
    used <- d[complete.cases(d[, c("age", "sex", "hgb")]), ]
    expect_identical(fit$counts, c(events = sum(used$status == 1), competing = sum(used$status == 2),
                                   censored = sum(used$status == 0)))
    expect_identical(fit$censoring$covariates, "hgb")
    expect_identical(fit$censoring$strata, c("F", "M"))
    expect_true(fit$converged)
    expect_true(fit$variance_ok)
    expect_identical(names(coef(fit)), c("age", "sexM"))
    # the baseline hazard is a step function that only grows
    expect_true(all(diff(fit$basehaz$hazard) > 0))
    expect_identical(fit$basehaz$time, sort(unique(used$etime[used$status == 1])))
    out <- capture.output(print(fit))
    expect_true(any(grepl("stratified Cox model (covariates hgb; 2 strata of sex)", out, fixed = TRUE)))
    s <- capture.output(print(summary(fit)))
    expect_true(any(grepl("with the correction for the estimated stratified Cox model", s)))
    expect_true(any(grepl("lower .95", s, fixed = TRUE)))
    sm <- summary(fit)
    expect_equal(sm$coefficients[, "p"], 2 * pnorm(-abs(coef(fit) / fit$se)))
})

test_that("the status may be a factor, cause and cencode name the codes", {
    d <- fgw_mgus(1:400)
    ref <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    d$state <- factor(c("censored", "pcm", "death")[d$status + 1],
                      levels = c("censored", "pcm", "death"))
    f1 <- fgweight(Surv(etime, state) ~ age + sex, data = d, cause = "pcm", cencode = "censored")
    expect_identical(coef(f1), coef(ref))
    expect_identical(vcov(f1), vcov(ref))
    # other numeric codes: 7 the event, 3 censored, 5 the competing event
    d$code <- c(3, 7, 5)[d$status + 1]
    f2 <- fgweight(Surv(etime, code) ~ age + sex, data = d, cause = 7, cencode = 3)
    expect_identical(coef(f2), coef(ref))
    # death as the event of interest, progression as the competing one
    f3 <- fgweight(Surv(etime, state) ~ age + sex, data = d, cause = "death", cencode = "censored")
    f4 <- fgweight(Surv(etime, status) ~ age + sex, data = d, cause = 2)
    expect_identical(coef(f3), coef(f4))
    expect_identical(f4$counts[["events"]], sum(d$status == 2))
    # a survival::Surv response made beforehand
    d$S <- survival::Surv(d$etime, d$state)
    f5 <- fgweight(S ~ age + sex, data = d, cause = "pcm", cencode = "censored")
    expect_identical(coef(f5), coef(ref))
})

test_that("missing values, subset and na.action", {
    d <- fgw_mgus(1:400)
    d$age[c(5, 17)] <- NA
    full <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    expect_identical(nobs(full), 398L)
    expect_identical(coef(full),
                     coef(fgweight(Surv(etime, status) ~ age + sex, data = d[-c(5, 17), ])))
    expect_error(fgweight(Surv(etime, status) ~ age + sex, data = d, na.action = na.fail),
                 "missing values")
    ex <- fgweight(Surv(etime, status) ~ age + sex, data = d, na.action = na.exclude)
    expect_identical(nrow(ex$beta_if), 400L)
    expect_true(all(is.na(ex$beta_if[c(5, 17), ])))
    expect_identical(ex$beta_if[-c(5, 17), ], full$beta_if)
    expect_identical(vcov(ex), vcov(full))
    # a missing censoring covariate removes the row from both models
    d$hgb[9] <- NA
    cx <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ hgb)
    expect_identical(nobs(cx), sum(complete.cases(d[, c("age", "hgb")])))
    sub <- fgweight(Surv(etime, status) ~ age, data = d, subset = sex == "F",
                    na.action = na.omit)
    expect_identical(coef(sub), coef(fgweight(Surv(etime, status) ~ age, data = d[d$sex == "F", ])))
    # a level that only the removed rows had is dropped, as model.frame() drops it
    d$grp <- factor(ifelse(seq_len(nrow(d)) %in% c(5, 17), "gone", ifelse(d$sex == "F", "f", "m")))
    g <- fgweight(Surv(etime, status) ~ age + grp, data = d)
    expect_identical(names(coef(g)), c("age", "grpm"))
    expect_identical(unname(coef(g)),
                     unname(coef(fgweight(Surv(etime, status) ~ age + sex, data = d))))

    # print() and summary() say how many rows were dropped
    shown <- function(fit) c(capture.output(print(fit)), capture.output(print(summary(fit))))
    expect_identical(sum(shown(full) == "2 rows dropped for missing values"), 2L)
    expect_identical(sum(shown(ex) == "2 rows dropped for missing values"), 2L)
    gone <- sum(!complete.cases(d[, c("age", "hgb")]))
    expect_identical(sum(shown(cx) == sprintf("%d rows dropped for missing values", gone)), 2L)
    expect_identical(summary(cx)$dropped, gone)
    expect_false(any(grepl("dropped", shown(fgweight(Surv(etime, status) ~ sex, data = d)))))
})

test_that("the censoring Cox model's coefficients are in the fit and under their heading in summary()", {
    # the Wald table from a coefficient vector and its variance matrix
    tab <- ketumo:::censoring_coefficients(list(gamma = c(0.5, -1),
                                                gamma_var = matrix(c(0.04, 0.01, 0.01, 0.25), 2)),
                                           c("hgb", "creat"))
    expect_identical(dimnames(tab), list(c("hgb", "creat"), c("coef", "se(coef)", "z", "p")))
    expect_equal(unname(tab), cbind(c(0.5, -1), c(0.2, 0.5), c(2.5, -2), 2 * pnorm(c(-2.5, -2))),
                 tolerance = 1e-15)
    expect_null(ketumo:::censoring_coefficients(list(gamma = 0.5), "hgb"))
    expect_null(ketumo:::censoring_coefficients(list(), character()))

    d <- fgw_mgus(1:500, distinct = TRUE)
    d <- d[complete.cases(d), ]
    km <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    expect_null(km$censoring$coefficients)
    expect_false(any(grepl("Censoring model", capture.output(print(summary(km))))))
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ hgb + creat + strata(sex))
    fit$censoring$coefficients <- tab
    out <- capture.output(print(summary(fit)))
    at <- which(out == "Censoring model: stratified Cox model of the censoring times")
    expect_length(at, 1L)
    expect_match(out[at + 2L], "^hgb ")
    expect_match(out[at + 3L], "^creat ")

    # against survival::coxph on distinct times, where no convention for
    # ties can differ
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ hgb + creat)
    skip_if(is.null(fit$censoring$coefficients), "the engine does not return the censoring variance")
    peer <- summary(survival::coxph(survival::Surv(etime, status == 0) ~ hgb + creat, data = d,
                                    ties = "breslow"))$coefficients
    expect_equal(fit$censoring$coefficients[, c("coef", "se(coef)", "z")],
                 peer[, c("coef", "se(coef)", "z")], tolerance = 1e-6)
    expect_true("Censoring model: Cox model of the censoring times" %in% capture.output(print(summary(fit))))
})

test_that("variance = FALSE gives the coefficients only, with outputs of one element", {
    d <- fgw_mgus(1:400)
    a <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    b <- fgweight(Surv(etime, status) ~ age + sex, data = d, variance = FALSE)
    expect_identical(coef(b), coef(a))
    expect_true(all(is.na(b$se)))
    expect_identical(nrow(b$basehaz), 0L)
    expect_error(predict(b), "variance = TRUE")
    expect_true(any(grepl("no variance computed", capture.output(print(b)))))
    # the corrected and the uncorrected variance share the coefficients
    u <- fgweight(Surv(etime, status) ~ age + sex, data = d, cens.correction = FALSE)
    expect_identical(coef(u), coef(a))
    expect_identical(u$basehaz$hazard, a$basehaz$hazard)
    expect_false(identical(u$se, a$se))
})

test_that("factor covariates and interactions go through model.matrix without an intercept", {
    d <- fgw_mgus(1:400)
    d$agegrp <- cut(d$age, c(0, 60, 75, 120))
    fit <- fgweight(Surv(etime, status) ~ agegrp * sex, data = d)
    X <- model.matrix(~ agegrp * sex, d)[, -1]
    expect_identical(names(coef(fit)), colnames(X))
    Z <- cbind(d$agegrp == "(60,75]", d$agegrp == "(75,120]", d$sex == "M",
               (d$agegrp == "(60,75]") * (d$sex == "M"), (d$agegrp == "(75,120]") * (d$sex == "M"))
    d2 <- data.frame(etime = d$etime, status = d$status, Z + 0)
    fit2 <- fgweight(Surv(etime, status) ~ X1 + X2 + X3 + X4 + X5, data = d2)
    expect_identical(unname(coef(fit)), unname(coef(fit2)))
    p <- predict(fit, newdata = data.frame(agegrp = "(75,120]", sex = "M"), times = 100)
    p2 <- predict(fit2, newdata = data.frame(X1 = 0, X2 = 1, X3 = 1, X4 = 0, X5 = 1), times = 100)
    expect_equal(unname(p$cif), unname(p2$cif))
})
