# fgweight(engine = ): the reference and the scalable engine through the R
# interface, which engine runs by default, and what the methods make of
# either fit.

# largest absolute difference relative to the largest entry of the reference
eng_rel <- function(x, ref) {
    x <- as.numeric(x)
    ref <- as.numeric(ref)
    max(abs(x - ref)) / max(abs(ref), 1e-300)
}

# mgus2 with haemoglobin and creatinine rounded to floats, so that both
# engines see the same numbers (ages and months are whole numbers: the
# many tied times are tied for both engines alike).  Some rows lack hgb
# or creat; with na.exclude they stay in the influence matrices as NA.
eng_data <- function(rows = NULL)
{
    d <- fgw_mgus(rows)
    d$hgb <- as_float32(d$hgb)
    d$creat <- as_float32(d$creat)
    d
}

eng_models <- list(km = ~ 1, km_strata = ~ strata(sex), cox = ~ hgb + creat,
                   cox_strata = ~ hgb + creat + strata(sex))

test_that("both engines give the same fit, variance, hazard and predictions for every censoring model", {
    d <- eng_data(if (nzchar(Sys.getenv("KETUMO_QUICK_TESTS"))) 1:700)
    nd <- data.frame(age = c(55, 70, 85), sex = c("F", "M", "F"))
    times <- c(0.5, 1, 24, 60.5, 120, 240, 1e4)
    for (m in names(eng_models)) for (corr in c(TRUE, FALSE)) {
        if (!corr && m %in% c("km_strata", "cox")) next
        lab <- paste(m, if (corr) "corrected" else "uncorrected")
        args <- list(Surv(etime, status) ~ age + sex, data = d, censoring = eng_models[[m]],
                     cens.correction = corr, na.action = na.exclude)
        a <- do.call(fgweight, c(args, engine = "reference"))
        b <- do.call(fgweight, c(args, engine = "scalable"))
        expect_identical(a$engine, "reference", label = lab)
        expect_identical(b$engine, "scalable", label = lab)
        expect_identical(b$censoring$model, m, label = lab)
        expect_true(b$variance_ok, label = lab)
        expect_lt(eng_rel(coef(b), coef(a)), 1e-4, label = paste(lab, "coef"))
        expect_lt(eng_rel(vcov(b), vcov(a)), 1e-4, label = paste(lab, "vcov"))
        expect_lt(eng_rel(b$basehaz$hazard, a$basehaz$hazard), 1e-4, label = paste(lab, "hazard"))
        expect_lt(eng_rel(b$basehaz$se, a$basehaz$se), 1e-4, label = paste(lab, "hazard se"))
        expect_identical(b$basehaz$time, a$basehaz$time, label = lab)
        # the influence terms in the caller's row order, NA where excluded
        expect_identical(is.na(b$beta_if), is.na(a$beta_if), label = lab)
        ok <- !is.na(a$beta_if)
        expect_lt(eng_rel(b$beta_if[ok], a$beta_if[ok]), 1e-3, label = paste(lab, "beta_if"))
        expect_null(b$cum_haz_if, label = lab)
        pick <- c(1L, 17L, nrow(a$basehaz))
        H <- ketumo:::hazard_influence(b, pick)
        expect_identical(is.na(H), unname(is.na(a$cum_haz_if[, pick])), label = lab)
        ok <- !is.na(H)
        expect_lt(eng_rel(H[ok], a$cum_haz_if[, pick][ok]), 1e-3, label = paste(lab, "hazard influence"))
        expect_equal(sqrt(colSums(H^2, na.rm = TRUE)), b$basehaz$se[pick], tolerance = 1e-10,
                     label = paste(lab, "hazard influence against its se"))
        pa <- predict(a, nd, times = times)
        pb <- predict(b, nd, times = times)
        for (f in c("cif", "se", "lower", "upper"))
            expect_lt(eng_rel(pb[[f]], pa[[f]]), 1e-3, label = paste(lab, "predict", f))
        pp <- predict(b, nd, times = times, conf.type = "plain", conf.int = 0.9)
        expect_lt(eng_rel(pp$lower, predict(a, nd, times = times, conf.type = "plain",
                                            conf.int = 0.9)$lower), 1e-3, label = paste(lab, "plain"))
        expect_lt(eng_rel(summary(b)$conf.int, summary(a)$conf.int), 1e-4, label = lab)
        expect_lt(eng_rel(confint(b), confint(a)), 1e-4, label = lab)
    }
})

test_that("a scalable fit's predictions step at the event times and start at zero", {
    d <- eng_data(1:500)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, engine = "scalable")
    bh <- fit$basehaz
    nd <- data.frame(age = c(80, 50), sex = c("M", "F"))
    t1 <- bh$time[1]
    times <- c(0, t1 - 0.5, t1, t1 + 0.25, bh$time[5], bh$time[5] + 0.5, 1e5)
    pr <- predict(fit, nd, times = times)
    expect_identical(unname(pr$cif[1:2, ]), matrix(0, 2, 2))
    expect_identical(unname(pr$se[1:2, ]), matrix(0, 2, 2))
    expect_identical(unname(pr$lower[1:2, ]), matrix(0, 2, 2))
    expect_true(all(pr$se[-(1:2), ] > 0))
    # between event times, the last event time at or before t
    expect_identical(pr$se[4, ], pr$se[3, ])
    expect_identical(pr$se[6, ], pr$se[5, ])
    expect_identical(pr$cif[6, ], pr$cif[5, ])
    # the hazard influence the delta method used: index 0 is a zero column,
    # a repeated index the same column
    H <- ketumo:::hazard_influence(fit, c(0L, 5L, 1L, 5L))
    expect_identical(H[, 1], numeric(nrow(d)))
    expect_identical(H[, 2], H[, 4])
    x <- c(age = 80, sexM = 1)
    L <- bh$hazard[5]
    r <- exp(sum(x * coef(fit)))
    IF <- (1 - pr$cif[5, 1]) * r * (H[, 2] + L * drop(fit$beta_if %*% x))
    expect_equal(unname(pr$se[5, 1]), sqrt(sum(IF^2)), tolerance = 1e-10)
    expect_true(all(pr$lower <= pr$cif & pr$cif <= pr$upper))
})

test_that("the standard errors do not depend on how many event times are taken at once", {
    d <- eng_data(1:400)
    for (eng in c("reference", "scalable")) {
        fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ hgb,
                        engine = eng)
        u <- seq_len(nrow(fit$basehaz))
        whole <- ketumo:::hazard_moments(fit, u)
        blocks <- ketumo:::hazard_moments(fit, u, budget = 3 * nrow(d))
        expect_equal(blocks, whole, tolerance = 1e-13, label = eng)
        H <- ketumo:::hazard_influence(fit, u)
        expect_equal(whole$C, unname(crossprod(H, fit$beta_if)), tolerance = 1e-13, label = eng)
    }
})

test_that("the scalable engine is the default at every size, and the reference engine runs when asked for", {
    d <- eng_data(1:300)
    f <- Surv(etime, status) ~ age + sex
    fits <- list(default = fgweight(f, data = d),
                 auto = fgweight(f, data = d, engine = "auto"),
                 scalable = fgweight(f, data = d, engine = "scalable"),
                 reference = fgweight(f, data = d, engine = "reference"))
    sentences <- c(default = "Engine: scalable (double precision, running sums), the default engine",
                   auto = "Engine: scalable (double precision, running sums), chosen by engine = \"auto\", which means the scalable engine",
                   scalable = "Engine: scalable (double precision, running sums), chosen by engine = \"scalable\"",
                   reference = "Engine: reference (the single-precision library), chosen by engine = \"reference\"")
    for (k in names(fits)) {
        fit <- fits[[k]]
        expect_identical(fit$engine, if (k == "reference") "reference" else "scalable", label = k)
        expect_true(sentences[[k]] %in% capture.output(print(fit)), label = k)
        expect_true(sentences[[k]] %in% capture.output(print(summary(fit))), label = k)
        expect_identical(summary(fit)$engine, fit$engine, label = k)
    }
    expect_identical(coef(fits$default), coef(fits$scalable))
    expect_identical(coef(fits$auto), coef(fits$scalable))
    expect_null(fits$default$cum_haz_if)
    expect_false(is.null(fits$reference$cum_haz_if))

    expect_error(fgweight(f, data = d, engine = "fast"), "'engine' must be \"scalable\", \"reference\" or \"auto\"")
    expect_error(fgweight(f, data = d, engine = NA), "'engine' must be")
})

test_that("the memory refusal applies to the reference engine only", {
    d <- eng_data(1:200)
    f <- Surv(etime, status) ~ age + sex
    old <- options(ketumo.memory.limit = 1e5)
    on.exit(options(old))
    expect_error(fgweight(f, data = d, engine = "reference"),
                 "fitting 200 subjects needs about [0-9.]+ (kB|MB) of memory, more than the 97.7 kB available")
    s <- fgweight(f, data = d, engine = "scalable")
    expect_identical(s$engine, "scalable")
    expect_identical(coef(fgweight(f, data = d)), coef(s))
    expect_identical(coef(fgweight(f, data = d, engine = "auto")), coef(s))
})

test_that("failures of either engine reach the user as the same conditions", {
    d <- eng_data(1:400)
    d <- d[complete.cases(d), ]
    d$age2 <- d$age
    d$h <- d$hgb / 1e4
    d$hgb2 <- d$hgb
    # a covariate that separates the events: its coefficient runs away
    d$sep <- as.numeric(d$status == 1)
    d$near <- d$hgb + 1e-4 * sin(seq_len(nrow(d)))
    # the reference engine judges the censoring information of the
    # covariates as given, which a small scale makes small; the scalable
    # engine that of the standardised covariates, which it fits on any
    # scale (test-scaling.R): only near-collinear columns make it small.
    # A fifth entry names the one engine a case is for.
    errors <- list(
        list("a separating covariate", Surv(etime, status) ~ age + sep, ~ 1,
             "did not converge with Kaplan-Meier censoring weights"),
        list("a separating covariate, strata", Surv(etime, status) ~ age + sep, ~ strata(sex),
             "did not converge with stratified Kaplan-Meier censoring weights"),
        list("a separating covariate, Cox", Surv(etime, status) ~ age + sep, ~ hgb,
             "did not converge with Cox censoring weights"),
        list("a separating covariate, stratified Cox", Surv(etime, status) ~ age + sep,
             ~ hgb + strata(sex), "did not converge with stratified Cox censoring weights"),
        list("identical covariates", Surv(etime, status) ~ age + age2, ~ 1,
             "^the covariate column 'age2' is aliased: it is a linear combination of 'age'"),
        list("identical covariates, stratified Cox", Surv(etime, status) ~ age + age2,
             ~ hgb + strata(sex), "^the covariate column 'age2' is aliased"),
        list("a censoring covariate on a tiny scale", Surv(etime, status) ~ age, ~ h,
             "the Cox model of the censoring times could not be fitted: its information matrix is near-singular",
             "reference"),
        list("the same, stratified", Surv(etime, status) ~ age, ~ h + strata(sex),
             "the stratified Cox model of the censoring times could not be fitted: its information matrix is near-singular",
             "reference"),
        list("near-collinear censoring covariates", Surv(etime, status) ~ age, ~ hgb + near,
             "the Cox model of the censoring times could not be fitted: its information matrix is near-singular",
             "scalable"),
        list("the same, stratified", Surv(etime, status) ~ age, ~ hgb + near + strata(sex),
             "the stratified Cox model of the censoring times could not be fitted: its information matrix is near-singular",
             "scalable"),
        list("identical censoring covariates", Surv(etime, status) ~ age, ~ hgb + hgb2,
             "^the censoring model's covariate column 'hgb2' is aliased: it is a linear combination of 'hgb'"))
    for (e in errors) for (eng in if (length(e) > 4) e[[5]] else c("reference", "scalable"))
        expect_error(fgweight(e[[2]], data = d, censoring = e[[3]], engine = eng), e[[4]],
                     label = paste(e[[1]], eng))

    # the censoring information passes the fit's test but not the variance's:
    # a warning, the coefficients kept, every variance output NA; for the
    # reference engine on a small scale, for the scalable engine with
    # near-collinear columns (as above)
    d <- fgw_mgus(1:400)
    d <- d[complete.cases(d), ]
    d$h <- d$hgb / 80
    d$c <- d$creat / 80
    d$near <- d$hgb + 3e-3 * sin(seq_len(nrow(d)))
    censoring <- list(reference = ~ h + c + strata(sex), scalable = ~ hgb + near + strata(sex))
    fits <- list()
    for (eng in c("reference", "scalable")) {
        fit <- NULL
        expect_warning(fit <- fgweight(Surv(etime, status) ~ age, data = d,
                                       censoring = censoring[[eng]], engine = eng),
                       "censoring Cox model is not invertible", label = eng)
        expect_true(fit$converged, label = eng)
        expect_false(fit$variance_ok, label = eng)
        expect_true(all(is.na(c(fit$se, fit$beta_var, vcov(fit), fit$beta_if, fit$basehaz$se))),
                    label = eng)
        expect_error(predict(fit, data.frame(age = 70)), "no variance", label = eng)
        expect_true(any(grepl("variance not available", capture.output(summary(fit)))), label = eng)
        fits[[eng]] <- fit
    }
    # the coefficients kept are those of the same model fitted by the
    # scalable engine, which fits the reference engine's case and, without
    # a variance, its own
    expect_lt(eng_rel(coef(fgweight(Surv(etime, status) ~ age, data = d,
                                    censoring = censoring$reference)), coef(fits$reference)), 1e-4)
    expect_identical(coef(fits$scalable),
                     coef(fgweight(Surv(etime, status) ~ age, data = d,
                                   censoring = censoring$scalable, variance = FALSE)))
    # the scalable engine computes no baseline hazard in this case
    expect_identical(nrow(fits$scalable$basehaz), 0L)
    expect_error(predict(fits$scalable, data.frame(age = 70), times = 100, se.fit = FALSE),
                 "no baseline hazard: the engine could not compute it")
    expect_null(fits$scalable$cum_haz_if)
})

test_that("without variance both engines give the coefficients only", {
    d <- eng_data(1:300)
    for (m in names(eng_models)) {
        a <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = eng_models[[m]],
                      variance = FALSE, engine = "reference")
        b <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = eng_models[[m]],
                      variance = FALSE, engine = "scalable")
        expect_lt(eng_rel(coef(b), coef(a)), 1e-4, label = m)
        expect_identical(nrow(b$basehaz), 0L, label = m)
        expect_true(all(is.na(c(b$se, vcov(b), b$beta_if))), label = m)
        expect_null(b$hazard_state, label = m)
        expect_error(predict(b), "refit with variance = TRUE", label = m)
        expect_output(print(b), "no variance computed")
    }
})

test_that("the scalable engine takes the data in double precision", {
    d <- eng_data(1:200)
    f <- Surv(etime, status) ~ age + sex
    # times beyond the float range: refused by the reference engine only
    d2 <- d
    d2$etime <- d2$etime * 1e37
    expect_error(fgweight(f, data = d2, engine = "reference"), "beyond the single-precision range")
    b <- fgweight(f, data = d2, engine = "scalable")
    expect_lt(eng_rel(coef(b), coef(fgweight(f, data = d, engine = "scalable"))), 1e-12)
    # two event times that are equal as floats but not as doubles
    d3 <- d
    ev <- which(d3$status == 1)
    d3$etime[ev[2]] <- d3$etime[ev[1]] * (1 + 2^-30)
    a <- NULL
    expect_warning(a <- fgweight(f, data = d3, engine = "reference"),
                   "rounding to single precision merges 1 distinct time with others")
    s <- fgweight(f, data = d3, engine = "scalable")
    expect_identical(nrow(s$basehaz), nrow(a$basehaz) + 1L)
    expect_true(d3$etime[ev[2]] %in% s$basehaz$time)
})

test_that("plot() draws a scalable fit, with fewer band points when the fit is large", {
    unname_rows <- function(M) { rownames(M) <- NULL; M }
    d <- eng_data(1:400)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, engine = "scalable")
    nd <- data.frame(age = c(60, 80), sex = "F")
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file)
    on.exit({ grDevices::dev.off(); unlink(file) })
    pr <- plot(fit, nd)
    expect_identical(pr$time, c(0, fit$basehaz$time))
    # the same numbers as predict(), the rows not named by their times
    expect_identical(pr$se, unname_rows(predict(fit, nd, times = pr$time)$se))
    ref <- fgweight(Surv(etime, status) ~ age + sex, data = d, engine = "reference")
    expect_identical(ketumo:::band_times(ref, budget = 1), ref$basehaz$time)

    # 800 subjects, over 200 distinct event times; a budget of 150 columns
    # of the hazard influence still gives 200 band points
    set.seed(3)
    n <- 800
    s <- data.frame(x = rnorm(n))
    t1 <- rexp(n, exp(0.5 * s$x)); t2 <- rexp(n); tc <- rexp(n)
    s$time <- pmin(t1, t2, tc)
    s$status <- ifelse(tc <= pmin(t1, t2), 0, ifelse(t1 <= t2, 1, 2))
    big <- fgweight(Surv(time, status) ~ x, data = s, engine = "scalable")
    ne <- nrow(big$basehaz)
    expect_gt(ne, 200L)
    expect_identical(ketumo:::band_times(big, budget = n * ne), big$basehaz$time)
    bt <- ketumo:::band_times(big, budget = n * 150)
    expect_identical(length(bt), 200L)
    expect_identical(bt[c(1L, length(bt))], big$basehaz$time[c(1L, ne)])
    old <- options(ketumo.band.budget = n * 150)
    pr <- plot(big, data.frame(x = c(-1, 1)))
    options(old)
    full <- predict(big, data.frame(x = c(-1, 1)))
    expect_identical(pr$time, full$time)
    expect_identical(pr$cif, unname_rows(full$cif))
    # at the band times the standard errors themselves, held in between
    at <- match(c(0, bt), pr$time)
    expect_equal(pr$se[at, ], unname_rows(full$se)[at, ], tolerance = 1e-12)
    held <- findInterval(pr$time, c(0, bt))
    expect_identical(unname(pr$se), unname(pr$se[at[held], ]))
    expect_false(isTRUE(all.equal(pr$se, full$se)))
    expect_true(all(pr$lower <= pr$cif & pr$cif <= pr$upper))
})
