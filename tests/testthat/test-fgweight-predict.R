# Predicted cumulative incidence: against survival and cmprsk, and the
# delta-method standard errors against the library's own.

test_that("the Kaplan-Meier fit and its predictions agree with finegray + coxph and crr", {
    fgw_skip_long()
    d <- fgw_mgus(distinct = TRUE)     # no tied times: the tie conventions cannot differ
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    d$fstatus <- factor(d$status, 0:2)
    fg <- survival::finegray(survival::Surv(etime, fstatus) ~ ., data = d, etype = "1")
    cf <- survival::coxph(survival::Surv(fgstart, fgstop, fgstatus) ~ age + sex, weights = fgwt,
                          data = fg, ties = "breslow")
    expect_equal(coef(fit), coef(cf), tolerance = 1e-4)
    nd <- data.frame(age = c(55, 70, 85), sex = c("F", "M", "F"))
    times <- c(6, 24, 60, 120, 240, 360)
    pr <- predict(fit, nd, times = times)
    sf <- summary(survival::survfit(cf, newdata = nd), times = times)
    expect_equal(unname(pr$cif), unname(1 - sf$surv), tolerance = 1e-3)

    cr <- cmprsk::crr(d$etime, d$status, cbind(d$age, d$sex == "M"))
    expect_equal(unname(coef(fit)), unname(cr$coef), tolerance = 1e-4)
    expect_equal(unname(fit$se), sqrt(diag(cr$var)), tolerance = 1e-4)
    pc <- predict(cr, rbind(c(55, 0), c(70, 1), c(85, 0)))
    expect_equal(unname(pr$cif), unname(pc[findInterval(times, pc[, 1]), -1]), tolerance = 1e-3)
})

test_that("at covariates zero the standard error is (1 - F) times the library's hazard se", {
    d <- fgw_mgus(1:500)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    bh <- fit$basehaz
    pr <- predict(fit, data.frame(age = 0, sex = "F"), times = bh$time)
    expect_equal(unname(pr$cif[, 1]), 1 - exp(-bh$hazard))
    expect_equal(unname(pr$se[, 1]), exp(-bh$hazard) * bh$se, tolerance = 1e-5)
})

test_that("the delta method: the influence of F(t | x) built from those of beta and the hazard", {
    d <- fgw_mgus(1:500)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ strata(sex))
    x <- c(age = 72, sexM = 1)
    t0 <- 150
    e <- max(which(fit$basehaz$time <= t0))
    L <- fit$basehaz$hazard[e]
    r <- exp(sum(x * coef(fit)))
    F <- 1 - exp(-L * r)
    # the variance of F from the variances and covariance of L0(t) and x'beta
    H <- fit$cum_haz_if[, e]
    g <- fit$beta_if %*% x
    var_L <- sum(H^2)
    var_eta <- drop(t(x) %*% vcov(fit) %*% x)
    cov_L_eta <- sum(H * g)
    var_F <- (exp(-L * r) * r)^2 * (var_L + L^2 * var_eta + 2 * L * cov_L_eta)
    pr <- predict(fit, data.frame(age = 72, sex = "M"), times = t0, conf.type = "plain")
    expect_equal(unname(pr$cif[1, 1]), F)
    expect_equal(unname(pr$se[1, 1]), sqrt(var_F))
    z <- qnorm(0.975)
    expect_equal(unname(pr$lower[1, 1]), F - z * sqrt(var_F))
    expect_equal(unname(pr$upper[1, 1]), F + z * sqrt(var_F))
    # log-log limits: symmetric on log(-log(1 - F)), within (0, 1)
    ll <- predict(fit, data.frame(age = 72, sex = "M"), times = t0, conf.int = 0.9)
    u <- log(-log(1 - c(ll$lower, ll$cif, ll$upper)))
    expect_equal(u[3] - u[2], u[2] - u[1])
    expect_equal(u[3] - u[2], qnorm(0.95) * sqrt(var_F) / ((1 - F) * -log(1 - F)))
})

test_that("predict() steps at the event times, starts at zero and orders rows as newdata", {
    d <- fgw_mgus(1:400)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    bh <- fit$basehaz
    nd <- data.frame(age = c(80, 50), sex = c("M", "F"))
    times <- c(0, bh$time[1] - 0.5, bh$time[1], bh$time[3] + 0.1, 1e4)
    pr <- predict(fit, nd, times = times)
    expect_identical(dim(pr$cif), c(5L, 2L))
    expect_identical(unname(pr$cif[1:2, ]), matrix(0, 2, 2))
    expect_identical(unname(pr$se[1:2, ]), matrix(0, 2, 2))
    eta <- c(80 * coef(fit)[["age"]] + coef(fit)[["sexM"]], 50 * coef(fit)[["age"]])
    expect_equal(unname(pr$cif[3, ]), 1 - exp(-bh$hazard[1] * exp(eta)))
    expect_equal(unname(pr$cif[4, ]), 1 - exp(-bh$hazard[3] * exp(eta)))
    expect_equal(unname(pr$cif[5, ]), 1 - exp(-bh$hazard[nrow(bh)] * exp(eta)))
    rev <- predict(fit, nd[2:1, ], times = times)
    expect_equal(unname(rev$cif), unname(pr$cif[, 2:1]))
    # newdata missing: the mean covariate row
    m <- predict(fit, times = 100)
    expect_equal(unname(m$cif[1, 1]),
                 1 - exp(-bh$hazard[findInterval(100, bh$time)] * exp(sum(fit$means * coef(fit)))))
    expect_true(all(pr$lower <= pr$cif & pr$cif <= pr$upper))
    expect_output(print(pr), "Predicted cumulative incidence")
})

test_that("plot() draws the curves and returns what it drew", {
    d <- fgw_mgus(1:400)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file)
    pr <- plot(fit, data.frame(age = c(60, 80), sex = "F"))
    grDevices::dev.off()
    unlink(file)
    expect_identical(pr$time, c(0, fit$basehaz$time))
    expect_identical(ncol(pr$cif), 2L)
})
