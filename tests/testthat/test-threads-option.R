# options(ketumo.threads): the threads of every call of the scalable
# engine, the fit and the calls on a fitted object, read when the call is
# made; a value that is not a whole number from 0 to 64 is an error that
# names the option.

test_that("options(ketumo.threads) sets the threads of the engine's fit", {
    set.seed(5)
    n <- 200
    time <- sort(rexp(n))
    cause <- sample(0:2, n, TRUE)
    Z <- matrix(rnorm(2 * n), n)
    old <- options(ketumo.threads = 3)
    on.exit(options(old), add = TRUE)
    expect_identical(ketumo:::scalable_fit(time, cause, Z)$threads, 3L)
    options(ketumo.threads = 1L)
    one <- ketumo:::scalable_fit(time, cause, Z)
    expect_identical(one$threads, 1L)
    # an explicit count is taken over the option
    expect_identical(ketumo:::scalable_fit(time, cause, Z, threads = 2)$threads, 2L)
    options(ketumo.threads = NULL)
    expect_identical(ketumo:::scalable_fit(time, cause, Z)$threads,
                     ketumo:::scalable_fit(time, cause, Z, threads = 0)$threads)
})

test_that("every call of the engine reads options(ketumo.threads) and refuses a wrong value", {
    d <- survival::mgus2[1:500, ]
    d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
    d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off(), add = TRUE)
    old <- options(ketumo.threads = NULL)
    on.exit(options(old), add = TRUE)
    calls <- list(fit = quote(fgweight(Surv(etime, status) ~ age + sex, data = d)),
                  predict = quote(predict(fit, d[1:3, ], times = 100, se.fit = TRUE)),
                  plot = quote(plot(fit, d[1:2, ])),
                  residuals = quote(residuals(fit, type = "score")),
                  zph = quote(zph(fit)))
    for (bad in list(-1, 2.5, 65, NA_real_, c(1, 2), "4", TRUE)) {
        options(ketumo.threads = bad)
        for (k in names(calls))
            expect_error(eval(calls[[k]]),
                         "options\\(ketumo.threads\\) must be a whole number from 0 to 64",
                         label = paste(k, deparse(bad)))
    }
    options(ketumo.threads = 2)
    expect_identical(coef(eval(calls$fit)), coef(fit))
})
