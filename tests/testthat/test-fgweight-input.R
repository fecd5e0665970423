# Bad input gets an R error before the library runs, and what the library
# prints becomes the right R condition.

test_that("each kind of bad input gives its own error", {
    d <- fgw_mgus(1:200)
    d <- d[complete.cases(d), ]
    f <- Surv(etime, status) ~ age + sex
    with_row <- function(col, i, value) { x <- d; x[[col]][i] <- value; x }
    cases <- list(
        list("character times", list(data = transform(d, etime = as.character(etime))),
             "times in Surv\\(time, status\\) must be numeric"),
        list("an infinite time", list(data = with_row("etime", 7, Inf)),
             "time in row 7 is not finite"),
        list("a negative time", list(data = with_row("etime", 3, -1)),
             "time in row 3 is negative"),
        list("a time beyond the float range",
             list(data = with_row("etime", 4, 1e39), engine = "reference"),
             "time in row 4 .* beyond the single-precision range"),
        list("an infinite covariate", list(data = with_row("age", 2, -Inf)),
             "covariate 'age' is not finite in row 2"),
        list("a covariate beyond the float range",
             list(data = with_row("age", 5, 1e300), engine = "reference"),
             "covariate 'age' is not finite in row 5 \\(beyond the single-precision range\\)"),
        list("an infinite censoring covariate",
             list(data = with_row("hgb", 6, Inf), censoring = ~ hgb),
             "censoring covariate 'hgb' is not finite in row 6"),
        list("no event of the cause of interest", list(data = d, cause = 3),
             "no event of the cause of interest \\(3\\)"),
        list("one subject", list(data = d[1, ]), "at least two subjects; the data have 1"),
        list("a status code that is not a whole number", list(data = with_row("status", 8, 1.5)),
             "status value 1.5 \\(row 8\\) is neither the cause, the censoring code nor another event code"),
        list("a cause that is not a level", list(
            data = transform(d, status = factor(status, 0:2, c("cens", "pcm", "death"))),
            cause = "relapse", cencode = "cens"),
            "'cause' \\(relapse\\) is not a level of the status factor \\(cens, pcm, death\\)"),
        list("a cencode that is not a level", list(
            data = transform(d, status = factor(status, 0:2, c("cens", "pcm", "death"))),
            cause = "pcm"),
            "'cencode' \\(0\\) is not a level"),
        list("the same code for cause and censoring", list(data = d, cause = 0),
             "must differ"),
        list("a constant covariate", list(data = transform(d, sex = factor("M", c("F", "M"))),
                                          formula = Surv(etime, status) ~ age + as.numeric(sex)),
             "covariate 'as.numeric\\(sex\\)' is constant"),
        list("a factor covariate with one level", list(data = transform(d, sex = factor("M", c("F", "M")))),
             "covariate 'sex' is constant: it has a single value in the data"),
        list("a constant censoring covariate", list(data = transform(d, one = 2), censoring = ~ one),
             "censoring covariate 'one' is constant"),
        list("a single censoring stratum", list(data = transform(d, g = "a"), censoring = ~ strata(g)),
             "censoring strata have 1 level in the data; a stratified censoring model needs at least two"),
        list("a single stratum in the stratified Cox model",
             list(data = d, subset = quote(sex == "F"), formula = Surv(etime, status) ~ age,
                  censoring = ~ hgb + strata(sex)),
             "censoring strata have 1 level"),
        list("no covariate", list(data = d, formula = Surv(etime, status) ~ 1),
             "at least one covariate"),
        list("strata in the regression formula of the reference engine",
             list(data = d, formula = Surv(etime, status) ~ age + strata(sex), engine = "reference"),
             "^the reference engine fits one baseline hazard, and the formula has strata\\(sex\\); use engine = \"scalable\"$"),
        list("two strata() terms in the regression formula",
             list(data = d, formula = Surv(etime, status) ~ age + strata(sex) + strata(hgb > 12)),
             "^the formula has 2 strata\\(\\) terms \\(strata\\(sex\\), strata\\(hgb > 12\\)\\); give one, as strata\\(a, b\\) for their combinations$"),
        list("strata() in an interaction",
             list(data = d, formula = Surv(etime, status) ~ age * strata(sex)),
             "^strata\\(sex\\) cannot be part of an interaction$"),
        list("strata() as the only term",
             list(data = d, formula = Surv(etime, status) ~ strata(sex)),
             "^the model needs at least one covariate$"),
        list("a two-sided censoring formula", list(data = d, censoring = etime ~ hgb),
             "one-sided formula"),
        list("a response that is not Surv()", list(data = d, formula = etime ~ age),
             "must be Surv\\(time, status\\)"),
        list("interval-censored data",
             list(data = d, formula = Surv(etime, etime + 1, status, type = "interval") ~ age),
             "right-censored data, Surv\\(time, status\\), or right-censored data with delayed entry, Surv\\(entry, exit, status\\)$"))
    for (cs in cases) {
        args <- cs[[2]]
        if (is.null(args$formula)) args$formula <- f
        expect_error(do.call(fgweight, args), cs[[3]], label = cs[[1]])
    }
})

# Twelve subjects: events of interest in rows 1, 4, 7, 10, censorings in
# rows 2, 6, 9, competing events in rows 3, 5, 8, 11, 12.
small_data <- function()
    data.frame(time = c(2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37),
               status = c(1, 0, 2, 1, 2, 0, 1, 2, 0, 1, 2, 2),
               x = c(0.5, -1, 0.3, 1.2, -0.4, 0, 0.8, -0.7, 0.1, 1.5, -1.1, 0.2),
               h = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8), id = rep(1:6, 2))

test_that("a response whose status survival::Surv() has recoded is refused", {
    d <- small_data()
    # survival::Surv() takes 0/1/2 for a 1/2 coding shifted by one: the
    # three censorings become NA, events of interest 0, competing events 1
    d$S012 <- suppressWarnings(survival::Surv(d$time, d$status))
    d$S12 <- survival::Surv(d$time, ifelse(d$status == 0, 2, d$status))
    d$S01 <- survival::Surv(d$time, as.numeric(d$status == 1))
    S_outside <- d$S012
    lost <- "survival::Surv\\(\\) object made beforehand, whose status is NA for 3 subjects with a time: .*write Surv\\(time, status\\) inside the formula, with the raw status codes"
    recoded <- "survival::Surv\\(\\) object made beforehand: survival::Surv\\(\\) makes a 1/2 status 0/1, .*write Surv\\(time, status\\) inside the formula, with the raw status codes"
    cases <- list(
        list("0/1/2 codes", list(formula = S012 ~ x), lost),
        list("0/1/2 codes, na.exclude", list(formula = S012 ~ x, na.action = na.exclude), lost),
        list("0/1/2 codes, a variable outside the data", list(formula = S_outside ~ x), lost),
        list("1/2 codes", list(formula = S12 ~ x), recoded),
        list("0/1 codes, which cannot be told from 1/2", list(formula = S01 ~ x), recoded))
    for (cs in cases)
        expect_error(do.call(fgweight, c(cs[[2]], list(data = d))), cs[[3]], label = cs[[1]])

    # written in the formula, survival::Surv() is read with the raw codes
    own <- fgweight(Surv(time, status) ~ x, data = d)
    named <- fgweight(survival::Surv(time, status) ~ x, data = d)
    expect_identical(named$counts, c(events = 4L, competing = 5L, censored = 3L))
    expect_identical(coef(named), coef(own))
    expect_identical(vcov(named), vcov(own))
})

test_that("input the fit cannot use yet, or that would be dropped unseen, is refused", {
    d <- small_data()
    d$none <- NA_real_
    d$h[2] <- NA
    opt_err <- function(name, value) list(formula = Surv(time, status) ~ x, engine = "reference",
                                          options = stats::setNames(list(value), name))
    cases <- list(
        list("cluster() in the censoring model",
             list(formula = Surv(time, status) ~ x, censoring = ~ h + cluster(id)),
             "^cluster\\(id\\) in the censoring model: the clusters belong in the regression formula or the 'cluster' argument$"),
        list("a covariate missing for every subject", list(formula = Surv(time, status) ~ x + none),
             "^covariate 'none' is missing \\(NA\\) for every subject$"),
        list("a censoring covariate missing for every subject",
             list(formula = Surv(time, status) ~ x, censoring = ~ h + none),
             "^censoring covariate 'none' is missing \\(NA\\) for every subject$"),
        list("a memory limit that is not a number", opt_err("ketumo.memory.limit", "lots"),
             "^option ketumo.memory.limit must be a positive number of bytes, not \"lots\"$"),
        list("a negative memory limit", opt_err("ketumo.memory.limit", -1),
             "^option ketumo.memory.limit must be a positive number of bytes, not -1$"),
        list("two memory limits", opt_err("ketumo.memory.limit", c(1e9, 2e9)),
             "^option ketumo.memory.limit must be a positive number of bytes, not c\\(1e\\+09, 2e\\+09\\)$"))
    for (cs in cases) {
        args <- cs[[2]]
        old <- options(args$options)
        args$options <- NULL
        expect_error(do.call(fgweight, c(args, list(data = d))), cs[[3]], label = cs[[1]])
        options(old)
    }
    # the band budget of plot(), read where it is used
    fit <- fgweight(Surv(time, status) ~ x, data = d)
    old <- options(ketumo.band.budget = "lots")
    on.exit(options(old))
    expect_error(ketumo:::band_times(fit),
                 "^option ketumo.band.budget must be a positive number of entries, not \"lots\"$")
    options(ketumo.band.budget = 0)
    expect_error(ketumo:::band_times(fit), "must be a positive number of entries, not 0$")
})

# The warnings a fit raises, in order, and the fit.
fit_warnings <- function(args)
{
    seen <- character()
    fit <- withCallingHandlers(do.call(fgweight, args), warning = function(w) {
        seen <<- c(seen, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    list(fit = fit, warnings = seen)
}

test_that("codes, strata and times that may be misread are fitted with a warning saying how", {
    d <- small_data()
    f <- Surv(time, status) ~ x
    neg <- transform(d, status = replace(status, c(3, 5, 8), c(-1, -1, -2)))
    fac <- transform(d, status = factor(status, c(0, 1, 2, 9), c("cens", "pcm", "death", "lost")))
    close <- transform(d, time = replace(time, c(4, 9), c(5 + 2^-30, 19 * (1 + 2^-30))))
    cases <- list(
        list("a censoring code no subject has", list(data = d, cencode = 9),
             "no subject has the censoring code 9; status codes 0 (n = 3), 2 (n = 5) are treated as competing events",
             c(events = 4L, competing = 8L, censored = 0L)),
        list("a censoring level no subject has",
             list(data = fac, formula = Surv(time, status) ~ x, cause = "pcm", cencode = "lost"),
             "no subject has the censoring code lost; status codes cens (n = 3), death (n = 5) are treated as competing events",
             c(events = 4L, competing = 8L, censored = 0L)),
        list("negative codes", list(data = neg),
             "negative status codes -2 (n = 1), -1 (n = 2) are treated as competing events, as is every code other than the cause (1) and the censoring code (0)",
             c(events = 4L, competing = 5L, censored = 3L)),
        list("one negative code", list(data = neg, subset = quote(status != -2)),
             "negative status code -1 (n = 2) is treated as a competing event, as is every code other than the cause (1) and the censoring code (0)",
             c(events = 4L, competing = 4L, censored = 3L)),
        list("a stratum for every subject", list(data = d, censoring = ~ strata(time)),
             "every one of the 12 censoring strata holds a single subject: the stratified censoring model has nothing to estimate within a stratum",
             c(events = 4L, competing = 5L, censored = 3L)),
        list("no censoring in any stratum",
             list(data = d, subset = quote(status != 0), censoring = ~ strata(id > 3)),
             c("no subject has the censoring code 0; status code 2 (n = 5) is treated as a competing event",
               "no censoring stratum has a censored subject: the stratified censoring survival is 1 throughout, as without strata"),
             c(events = 4L, competing = 5L, censored = 0L)),
        list("times made equal by single precision", list(data = close, engine = "reference"),
             "rounding to single precision merges 2 distinct times with others: the reference engine sees 10 distinct times where the data have 12; engine = \"scalable\" keeps them apart",
             c(events = 4L, competing = 5L, censored = 3L)),
        list("the same times in double precision", list(data = close), character(),
             c(events = 4L, competing = 5L, censored = 3L)))
    for (cs in cases) {
        args <- cs[[2]]
        if (is.null(args$formula)) args$formula <- f
        r <- fit_warnings(args)
        expect_identical(r$warnings, cs[[3]], label = cs[[1]])
        expect_s3_class(r$fit, "fgweight")
        expect_identical(r$fit$counts, cs[[4]], label = cs[[1]])
        expect_true(all(is.finite(coef(r$fit))), label = cs[[1]])
    }
})

test_that("the reference engine refuses, before it runs, more covariates than its determinants take", {
    d <- small_data()
    set.seed(5)
    W <- matrix(rnorm(12 * 22), 12, 22, dimnames = list(NULL, sprintf("w%02d", 1:22)))
    dw <- cbind(d, W)
    many <- stats::reformulate(colnames(W), quote(Surv(time, status)))
    calls <- new.env()
    calls$n <- 0L
    trace("fit_reference", bquote(assign("n", .(calls)$n + 1L, envir = .(calls))),
          where = asNamespace("ketumo"), print = FALSE)
    on.exit(untrace("fit_reference", where = asNamespace("ketumo")))
    fgweight(Surv(time, status) ~ x, data = d, engine = "reference")
    expect_identical(calls$n, 1L)
    expect_error(fgweight(many, data = dw, engine = "reference"),
                 "^the reference engine takes at most 21 covariates in each model, and the model has 22: its determinants by cofactor expansion keep a table of 2\\^22 minors \\(20.0 MB\\) and take time that more than doubles with every covariate; use engine = \"scalable\"$")
    expect_error(fgweight(Surv(time, status) ~ x, data = dw, engine = "reference",
                          censoring = stats::reformulate(c(colnames(W), "h"))),
                 "^the reference engine takes at most 21 covariates in each model, and the censoring model has 23: .*2\\^23 minors \\(40.0 MB\\)")
    expect_identical(calls$n, 1L)
    expect_silent(ketumo:::check_reference_order(21L, 21L))
})

test_that("a data set too large for the memory is refused with the estimate", {
    d <- fgw_mgus(1:200)
    old <- options(ketumo.memory.limit = 1e5)
    on.exit(options(old))
    expect_error(fgweight(Surv(etime, status) ~ age + sex, data = d, engine = "reference"),
                 "fitting 200 subjects needs about [0-9.]+ (kB|MB) of memory, more than the 97.7 kB available")
    # the estimate grows with n^2: 3 n x n float matrices at least
    est <- ketumo:::fit_bytes(4000, 300, 100, 2, 0, 1, TRUE)
    expect_gt(est, 3 * 4 * 4000^2)
    expect_lt(est, 12 * 4 * 4000^2)
    options(ketumo.memory.limit = 2 * ketumo:::fit_bytes(200, 200, 200, 2, 0, 1, TRUE))
    expect_s3_class(fgweight(Surv(etime, status) ~ age + sex, data = d, engine = "reference"),
                    "fgweight")
})

test_that("every outcome of the library becomes its R condition", {
    prep <- function(kind, engine = "scalable")
        list(kind = kind, variance = TRUE, p = 2L, n = 3L, engine = engine)
    interp <- ketumo:::interpret_messages
    # failures of the fit are errors
    errors <- list(
        list("km", "km_not_converged", FALSE, NA, "did not converge with Kaplan-Meier censoring weights"),
        list("km_strata", "km_strata_not_converged", FALSE, NA, "did not converge with stratified Kaplan-Meier"),
        list("cox", "cox_not_converged", FALSE, 1, "did not converge with Cox censoring weights"),
        list("cox_strata", "cox_strata_not_converged", FALSE, 1, "did not converge with stratified Cox"),
        list("km", c("dimension_too_small", "km_not_converged"), FALSE, NA,
             "reported 'Dimension too small!'"),
        list("cox", "cens_not_converged", FALSE, 1,
             "Cox model of the censoring times could not be fitted: the Newton-Raphson iteration failed"),
        list("cox_strata", "cens_not_converged", FALSE, 0, "near-singular"),
        list("km", "no_memory", FALSE, NA, "could not obtain the memory"),
        list("km_strata", "bad_strata", FALSE, NA, "stratum codes out of range"))
    for (e in errors)
        expect_error(interp(fake_raw(e[[2]], e[[3]], e[[4]]), prep(e[[1]])), e[[5]],
                     label = paste(e[[2]], collapse = " "))
    # the reference engine's failures to converge, and only those, point to
    # the double-precision engine
    advice <- "; the double-precision engine (engine = \"scalable\") may converge where single precision does not, as with covariates on a raw calendar-year scale"
    for (e in errors) for (engine in c("reference", "scalable")) {
        msg <- tryCatch(interp(fake_raw(e[[2]], e[[3]], e[[4]]), prep(e[[1]], engine)),
                        error = conditionMessage)
        expect_identical(endsWith(msg, advice),
                         engine == "reference" && any(grepl("converge", e[[2]])),
                         label = paste(c(e[[2]], engine), collapse = " "))
    }

    # failures of the variance are warnings, and the variance fields are NA
    warnings <- list(
        list("km", "singular", TRUE, "coefficients is singular"),
        list("km_strata", "inner_mistake", TRUE, "internal inconsistency"),
        list("cox", "cens_info_singular", FALSE, "censoring Cox model is not invertible"),
        list("cox_strata", c("dimension_too_small", "singular"), TRUE, "coefficients is singular"))
    for (w in warnings) {
        r <- NULL
        expect_warning(r <- interp(fake_raw(w[[2]], w[[3]]), prep(w[[1]])), w[[4]],
                       label = paste(w[[2]], collapse = " "))
        expect_true(r$converged)
        expect_false(r$variance_ok)
        expect_identical(r$beta, c(0.5, -0.2))
        expect_true(all(is.na(c(r$beta_var, r$beta_if, r$cum_haz_se, r$cum_haz_if))))
        expect_identical(r$cum_haz, c(0.1, 0.3))
    }
    # no outcome reported: nothing to say
    expect_silent(r <- interp(fake_raw(integer()), prep("km")))
    expect_true(r$variance_ok)
    # a code the interface does not know is passed on
    expect_warning(interp(fake_raw(999L), prep("km")), "outcomes it does not know \\(codes 999\\)")
    # a non-finite variance output is not passed off as a result
    raw <- fake_raw(integer())
    raw$cum_haz_se[2] <- NaN
    expect_warning(r <- interp(raw, prep("km")), "not all finite")
    expect_true(all(is.na(r$cum_haz_se)))
})

test_that("real failures of the library reach the user as conditions", {
    d <- fgw_mgus(1:400)
    d <- d[complete.cases(d), ]
    # a covariate that separates the events: the coefficient runs away
    d$sep <- as.numeric(d$status == 1)
    expect_error(fgweight(Surv(etime, status) ~ sep, data = d, engine = "reference"),
                 "did not converge with Kaplan-Meier censoring weights .*; the double-precision engine \\(engine = \"scalable\"\\) may converge")
    # a censoring covariate on a tiny scale: the censoring information is near-singular
    d$h <- d$hgb / 1e4
    expect_error(fgweight(Surv(etime, status) ~ age, data = d, censoring = ~ h, engine = "reference"),
                 "Cox model of the censoring times could not be fitted: its information matrix is near-singular")
    # the censoring information passes the fit's test but not the variance's
    d$h <- d$hgb / 80
    d$c <- d$creat / 80
    fit <- NULL
    expect_warning(fit <- fgweight(Surv(etime, status) ~ age, data = d,
                                   censoring = ~ h + c + strata(sex), engine = "reference"),
                   "censoring Cox model is not invertible")
    expect_true(fit$converged)
    expect_true(is.finite(coef(fit)))
    expect_true(all(is.na(c(fit$se, fit$beta_var, vcov(fit), fit$beta_if, fit$basehaz$se))))
    expect_true(all(is.finite(fit$basehaz$hazard)))
    expect_error(predict(fit, data.frame(age = 70)), "no variance")
    expect_silent(p <- predict(fit, data.frame(age = 70), times = 100, se.fit = FALSE))
    expect_true(any(grepl("variance not available", capture.output(summary(fit)))))
})
