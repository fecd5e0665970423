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
        list("a time beyond the float range", list(data = with_row("etime", 4, 1e39)),
             "time in row 4 .* beyond the single-precision range"),
        list("an infinite covariate", list(data = with_row("age", 2, -Inf)),
             "covariate 'age' is not finite in row 2"),
        list("a covariate beyond the float range", list(data = with_row("age", 5, 1e300)),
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
        list("strata in the regression formula",
             list(data = d, formula = Surv(etime, status) ~ age + strata(sex)),
             "strata\\(\\) belongs in the censoring model"),
        list("a two-sided censoring formula", list(data = d, censoring = etime ~ hgb),
             "one-sided formula"),
        list("a response that is not Surv()", list(data = d, formula = etime ~ age),
             "must be Surv\\(time, status\\)"),
        list("interval-censored data", list(data = d, formula = Surv(etime, etime + 1, status) ~ age),
             "right-censored data only"))
    for (cs in cases) {
        args <- cs[[2]]
        if (is.null(args$formula)) args$formula <- f
        expect_error(do.call(fgweight, args), cs[[3]], label = cs[[1]])
    }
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

# A raw engine result with the given printed text, for the message rules.
fake_raw <- function(messages, converged = TRUE, det = NA_real_, n = 3L, nev = 2L)
{
    list(beta = c(0.5, -0.2), converged = converged, cens_det_flag = det,
         messages = messages, beta_var = c(0.01, 0.02),
         beta_if = matrix(0.1, n, 2), event_time = c(1, 2), cum_haz = c(0.1, 0.3),
         cum_haz_se = c(0.05, 0.07), cum_haz_if = matrix(0.01, n, nev))
}

test_that("every library message becomes its R condition", {
    prep <- function(kind) list(kind = kind, variance = TRUE, p = 2L, n = 3L)
    interp <- ketumo:::interpret_messages
    # failures of the fit are errors
    errors <- list(
        list("km", "Algorithm did not converge when fitting the model with a Kaplan-Meier weight\n Program stopped.\n\n",
             FALSE, NA, "did not converge with Kaplan-Meier censoring weights"),
        list("km_strata", "Algorithm did not converge when fitting the model with a stratified Kaplan-Meier weight\n Program stopped.\n\n",
             FALSE, NA, "did not converge with stratified Kaplan-Meier"),
        list("cox", "Algorithm did not converge when fitting the model with a Cox weight\n Program stopped.\n\n",
             FALSE, 1, "did not converge with Cox censoring weights"),
        list("cox_strata", "Algorithm did not converge when fitting the model with a stratified-Cox weight\n Program stopped.\n\n",
             FALSE, 1, "did not converge with stratified Cox"),
        list("km", "Dimension too small!\nAlgorithm did not converge when fitting the model with a Kaplan-Meier weight\n Program stopped.\n\n",
             FALSE, NA, "reported 'Dimension too small!'"),
        list("cox", "Warning message:\n Algorithm did not converge when fitting the censoring distribution.\n Program stopped.\n\n",
             FALSE, 1, "Cox model of the censoring times could not be fitted: the Newton-Raphson iteration failed"),
        list("cox_strata", "Warning message:\n Algorithm did not converge when fitting the censoring distribution.\n Program stopped.\n\n",
             FALSE, 0, "near-singular"),
        list("km", "Not enough memory to fit the model.\n", FALSE, NA, "could not obtain the memory"),
        list("km_strata", "Stratum codes must lie between 0 and nstrata - 1.\n Program stopped.\n\n",
             FALSE, NA, "stratum codes out of range"))
    for (e in errors)
        expect_error(interp(fake_raw(e[[2]], e[[3]], e[[4]]), prep(e[[1]])), e[[5]], label = e[[2]])

    # failures of the variance are warnings, and the variance fields are NA
    warnings <- list(
        list("km", "Singular matrix!\n", TRUE, "coefficients is singular"),
        list("km_strata", "C++ inner mistake.\n", TRUE, "internal inconsistency"),
        list("cox", "Warning message:\n Information matrix using a COX weight is not invertable.\n Program stopped.\n\n",
             FALSE, "censoring Cox model is not invertible"),
        list("cox_strata", "Dimension too small!\nSingular matrix!\n", TRUE, "coefficients is singular"))
    for (w in warnings) {
        r <- NULL
        expect_warning(r <- interp(fake_raw(w[[2]], w[[3]]), prep(w[[1]])), w[[4]], label = w[[2]])
        expect_true(r$converged)
        expect_false(r$variance_ok)
        expect_identical(r$beta, c(0.5, -0.2))
        expect_true(all(is.na(c(r$beta_var, r$beta_if, r$cum_haz_se, r$cum_haz_if))))
        expect_identical(r$cum_haz, c(0.1, 0.3))
    }
    # nothing printed: nothing to say
    expect_silent(r <- interp(fake_raw(""), prep("km")))
    expect_true(r$variance_ok)
    # text the interface does not know is passed on
    expect_warning(interp(fake_raw("something new\n"), prep("km")), "printed: something new")
    # a non-finite variance output is not passed off as a result
    raw <- fake_raw("")
    raw$cum_haz_se[2] <- NaN
    expect_warning(r <- interp(raw, prep("km")), "not all finite")
    expect_true(all(is.na(r$cum_haz_se)))
})

test_that("real failures of the library reach the user as conditions", {
    d <- fgw_mgus(1:400)
    d <- d[complete.cases(d), ]
    # a covariate that separates the events: the coefficient runs away
    d$sep <- as.numeric(d$status == 1)
    expect_error(fgweight(Surv(etime, status) ~ sep, data = d),
                 "did not converge with Kaplan-Meier censoring weights")
    # a censoring covariate on a tiny scale: the censoring information is near-singular
    d$h <- d$hgb / 1e4
    expect_error(fgweight(Surv(etime, status) ~ age, data = d, censoring = ~ h),
                 "Cox model of the censoring times could not be fitted: its information matrix is near-singular")
    # the censoring information passes the fit's test but not the variance's
    d$h <- d$hgb / 80
    d$c <- d$creat / 80
    fit <- NULL
    expect_warning(fit <- fgweight(Surv(etime, status) ~ age, data = d,
                                   censoring = ~ h + c + strata(sex)),
                   "censoring Cox model is not invertible")
    expect_true(fit$converged)
    expect_true(is.finite(coef(fit)))
    expect_true(all(is.na(c(fit$se, fit$beta_var, vcov(fit), fit$beta_if, fit$basehaz$se))))
    expect_true(all(is.finite(fit$basehaz$hazard)))
    expect_error(predict(fit, data.frame(age = 70)), "no variance")
    expect_silent(p <- predict(fit, data.frame(age = 70), times = 100, se.fit = FALSE))
    expect_true(any(grepl("variance not available", capture.output(summary(fit)))))
})
