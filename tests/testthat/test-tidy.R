# tidy(), glance() and augment() against the fit's own quantities, against
# broom's methods for the same model fitted by survival::finegray + coxph
# (with distinct times, where the two agree without the censoring
# correction), and in the column layout of broom's coxph methods.

skip_if_not_installed("broom")

tidy_fixture <- local({
    cache <- NULL
    function() {
        if (!is.null(cache)) return(cache)
        d <- fgw_mgus(distinct = TRUE)
        d$ev <- factor(d$status, 0:2, c("censor", "pcm", "death"))
        fg <- survival::finegray(surv_formula("Surv(etime, ev) ~ ."), data = d[c("id", "etime", "ev", "age", "sex")],
                                 etype = "pcm", timefix = FALSE)
        # iterated to convergence (coxph stops by default at a relative
        # change of the log likelihood of 1e-9, some 1e-8 from the root)
        peer <- survival::coxph(surv_formula("Surv(fgstart, fgstop, fgstatus) ~ age + sex + cluster(id)"),
                                data = fg, weights = fgwt, ties = "breslow",
                                control = survival::coxph.control(timefix = FALSE, eps = 1e-12,
                                                                  toler.chol = 1e-15))
        fits <- lapply(c(scalable = "scalable", reference = "reference"), function(e)
            fgweight(Surv(etime, status) ~ age + sex, data = d, cens.correction = FALSE, engine = e))
        cache <<- list(d = d, fg = fg, peer = peer, fits = fits,
                       corrected = fgweight(Surv(etime, status) ~ age + sex, data = d))
        cache
    }
})

# Agreement with the peer: the double-precision engine to rounding, the
# single-precision one to its precision.
peer_tol <- c(scalable = 1e-10, reference = 2e-4)

test_that("tidy() gives the coefficients, robust standard errors, z, p and limits of the fit", {
    fit <- tidy_fixture()$corrected
    b <- coef(fit)
    se <- sqrt(diag(vcov(fit)))
    tab <- broom::tidy(fit, conf.int = TRUE, conf.level = 0.9)
    expect_identical(tab$term, c("age", "sexM"))
    expect_equal(tab$estimate, unname(b), tolerance = 1e-14)
    expect_equal(tab$std.error, unname(se), tolerance = 1e-14)
    expect_equal(tab$statistic, unname(b / se), tolerance = 1e-14)
    expect_equal(tab$p.value, unname(2 * pnorm(-abs(b / se))), tolerance = 1e-14)
    expect_equal(cbind(tab$conf.low, tab$conf.high), unname(confint(fit, level = 0.9)),
                 tolerance = 1e-14)
    ex <- broom::tidy(fit, exponentiate = TRUE, conf.int = TRUE, conf.level = 0.9)
    expect_equal(ex$estimate, exp(tab$estimate), tolerance = 1e-14)
    expect_equal(cbind(ex$conf.low, ex$conf.high), exp(cbind(tab$conf.low, tab$conf.high)),
                 tolerance = 1e-14)
    expect_identical(ex[c("std.error", "statistic", "p.value")], tab[c("std.error", "statistic", "p.value")])
})

test_that("tidy() has the columns of broom's coxph method and agrees with it on the same model", {
    fx <- tidy_fixture()
    for (conf.int in c(FALSE, TRUE)) {
        peer <- broom::tidy(fx$peer, conf.int = conf.int)
        # the peer's fit is robust: its std.error is the model-based one and
        # robust.se is the one a Fine-Gray fit reports
        peer$std.error <- peer$robust.se
        peer$robust.se <- NULL
        for (e in names(fx$fits)) {
            tab <- broom::tidy(fx$fits[[e]], conf.int = conf.int)
            expect_identical(class(tab), class(peer))
            expect_identical(names(tab), names(peer))
            expect_identical(tab$term, peer$term)
            # (p.value follows from the statistic, checked above)
            for (f in setdiff(names(peer), c("term", "p.value")))
                expect_equal(tab[[f]], peer[[f]], tolerance = peer_tol[[e]], label = paste(e, f))
        }
    }
})

test_that("a fit without a variance has estimates and NA elsewhere", {
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = tidy_fixture()$d, variance = FALSE)
    tab <- broom::tidy(fit, conf.int = TRUE)
    expect_equal(tab$estimate, unname(coef(fit)), tolerance = 1e-14)
    expect_true(all(is.na(tab[c("std.error", "statistic", "p.value", "conf.low", "conf.high")])))
    g <- broom::glance(fit)
    expect_true(is.na(g$statistic.wald) && is.na(g$p.value.wald))
    expect_error(broom::augment(fit, se_fit = TRUE),
                 "the fit has no variance: standard errors cannot be computed (use se_fit = FALSE)",
                 fixed = TRUE)
})

test_that("glance() counts the outcomes and gives the robust Wald test of all coefficients", {
    fx <- tidy_fixture()
    fit <- fx$corrected
    g <- broom::glance(fit)
    expect_identical(names(g), c("n", "nevent", "ncompeting", "ncensored",
                                 "statistic.wald", "p.value.wald", "nobs"))
    expect_identical(nrow(g), 1L)
    # the columns shared with glance() of a coxph fit come in its order
    shared <- names(broom::glance(fx$peer))
    expect_identical(intersect(shared, names(g)), intersect(names(g), shared))
    expect_identical(unlist(g[c("n", "nevent", "ncompeting", "ncensored", "nobs")]),
                     c(n = 1384L, nevent = sum(fx$d$status == 1), ncompeting = sum(fx$d$status == 2),
                       ncensored = sum(fx$d$status == 0), nobs = 1384L))
    b <- coef(fit)
    w <- drop(t(b) %*% solve(vcov(fit)) %*% b)
    expect_equal(g$statistic.wald, w, tolerance = 1e-12)
    expect_equal(g$p.value.wald, pchisq(w, 2, lower.tail = FALSE), tolerance = 1e-12)
    for (e in names(fx$fits))
        expect_equal(broom::glance(fx$fits[[e]])$statistic.wald, unname(fx$peer$wald.test),
                     tolerance = peer_tol[[e]], label = e)
})

test_that("augment() adds the linear predictor and its standard error, as coxph's at zero", {
    fx <- tidy_fixture()
    nd <- data.frame(age = c(50, 70, 90, NA), sex = c("F", "M", "M", "F"))
    peer <- predict(fx$peer, nd, type = "lp", se.fit = TRUE, reference = "zero")
    for (e in names(fx$fits)) {
        a <- broom::augment(fx$fits[[e]], newdata = nd, se_fit = TRUE)
        expect_identical(names(a), c("age", "sex", ".fitted", ".se.fit"))
        expect_equal(a$.fitted, unname(peer$fit), tolerance = peer_tol[[e]], label = e)
        expect_equal(a$.se.fit, unname(peer$se.fit), tolerance = peer_tol[[e]], label = e)
        expect_true(is.na(a$.fitted[4]) && is.na(a$.se.fit[4]))
    }
    fit <- fx$corrected
    b <- coef(fit)
    x <- c(70, 1)
    lp <- broom::augment(fit, newdata = nd[2, ], se_fit = TRUE)
    expect_equal(lp$.fitted, sum(x * b), tolerance = 1e-14)
    expect_equal(lp$.se.fit, sqrt(drop(t(x) %*% vcov(fit) %*% x)), tolerance = 1e-14)
    # the relative subdistribution hazard, its standard error by the delta method
    risk <- broom::augment(fit, newdata = nd[2, ], se_fit = TRUE, type.predict = "risk")
    expect_equal(risk$.fitted, exp(lp$.fitted), tolerance = 1e-14)
    expect_equal(risk$.se.fit, exp(lp$.fitted) * lp$.se.fit, tolerance = 1e-14)
})

test_that("augment() of the fitted rows: the model frame by default, or the data given", {
    fx <- tidy_fixture()
    fit <- fx$corrected
    a <- broom::augment(fit)
    # the response as plain columns named after the arguments of Surv()
    expect_identical(names(a), c("etime", "status", "age", "sex", ".fitted"))
    expect_identical(as.data.frame(a[c("etime", "status", "age")]), fx$d[c("etime", "status", "age")])
    expect_equal(a$.fitted, unname(fitted(fit)), tolerance = 1e-14)
    # a factor status stays a factor; an entry time that is also a
    # covariate is given once
    entry <- fgweight(Surv(age, exit, ev) ~ age + sex, cause = "pcm", cencode = "censor",
                      data = transform(fx$d, exit = age + etime / 12))
    a <- broom::augment(entry)
    expect_identical(names(a), c("exit", "ev", "age", "sex", ".fitted"))
    expect_identical(a$ev, fx$d$ev)
    expect_identical(a$exit, as.vector(fx$d$age + fx$d$etime / 12))
    a <- broom::augment(fit, data = fx$d, se_fit = TRUE)
    expect_identical(names(a), c(names(fx$d), ".fitted", ".se.fit"))
    # coxph's augment() adds its residuals after the same two columns
    peer <- broom::augment(fx$peer, data = fx$fg)
    expect_identical(setdiff(names(peer), names(fx$fg)), c(".fitted", ".se.fit", ".resid"))
    expect_identical(as.data.frame(a[names(fx$d)]), fx$d)
    expect_equal(a$.se.fit, broom::augment(fit, newdata = fx$d, se_fit = TRUE)$.se.fit,
                 tolerance = 1e-14)
})

test_that("augment() matches the data to a fit that dropped rows for missing values", {
    d <- tidy_fixture()$d
    d$age[c(2, 5)] <- NA
    omit <- fgweight(Surv(etime, status) ~ age + sex, data = d, na.action = na.omit)
    excl <- fgweight(Surv(etime, status) ~ age + sex, data = d, na.action = na.exclude)
    full <- broom::augment(excl, newdata = d)$.fitted
    a <- broom::augment(omit, data = d)
    expect_identical(a$id, d$id[-c(2, 5)])
    expect_equal(a$.fitted, full[-c(2, 5)], tolerance = 1e-14)
    a <- broom::augment(excl, data = d)
    expect_identical(a$id, d$id)
    expect_equal(a$.fitted, full, tolerance = 1e-14)
    expect_true(all(is.na(a$.fitted[c(2, 5)])))
    expect_error(broom::augment(omit, data = d[1:10, ]),
                 "'data' has 10 rows; it must have the 1382 rows of the fit or the 1384 of the data it was fitted to",
                 fixed = TRUE)
    expect_error(broom::augment(tidy_fixture()$corrected, data = d[1:10, ]),
                 "'data' has 10 rows; it must have the 1384 rows of the fit", fixed = TRUE)
})

test_that("the methods are registered with generics whichever package is loaded first", {
    skip_if_not_installed("riskRegression")
    lib <- dirname(find.package("ketumo"))
    code <- c(
        "invisible(loadNamespace('generics'))",
        "invisible(loadNamespace('ketumo'))",
        "before <- is.function(getS3method('tidy', 'fgweight', optional = TRUE, envir = asNamespace('generics')))",
        "stopifnot(!isNamespaceLoaded('riskRegression'))",
        "invisible(loadNamespace('riskRegression'))",
        "after <- is.function(getS3method('predictRisk', 'fgweight', optional = TRUE, envir = asNamespace('riskRegression')))",
        "cat(before, after)")
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(paste(code, collapse = "; "))),
                   stdout = TRUE, stderr = FALSE, env = paste0("R_LIBS=", lib))
    expect_identical(out, "TRUE TRUE")
})
