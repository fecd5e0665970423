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
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ strata(sex),
                    engine = "reference")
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

# Ten subjects whose times are not exact in single precision (0.1, 0.3);
# before the censoring at 0.2 every subject is at risk with weight 1, so
# the first two hazard jumps are Breslow's: 1 / sum exp(beta x) over the
# subjects at risk.
tenths <- data.frame(time = c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.1),
                     status = c(1, 0, 1, 2, 1, 0, 2, 1, 0, 1),
                     x = c(0.5, -1, 1.2, 0, -0.3, 0.8, -0.6, 0.2, 1, -0.4))

test_that("the event times are found at the times as given in the data, on either engine's scale", {
    for (eng in c("reference", "scalable")) {
        fit <- fgweight(Surv(time, status) ~ x, data = tenths, engine = eng)
        b <- coef(fit)[["x"]]
        r <- exp(b * tenths$x)
        L0 <- cumsum(c(1 / sum(r), 1 / sum(r[3:10])))
        pr <- predict(fit, data.frame(x = c(0, 1)), times = c(0.0999, 0.1, 0.2, 0.3))
        expect_identical(unname(pr$cif[1, ]), c(0, 0), label = eng)
        expect_equal(unname(pr$cif[2:4, ]), 1 - exp(-outer(L0[c(1, 1, 2)], exp(b * c(0, 1)))),
                     tolerance = 1e-6, label = eng)
        expect_gt(min(pr$se[2:4, ]), 0)
        expect_identical(pr$time, c(0.0999, 0.1, 0.2, 0.3))
        expect_identical(fit$last_time, if (eng == "reference") as_float32(1.1) else 1.1, label = eng)
    }
})

test_that("predict() rebuilds the design of newdata with the data-dependent terms of the fit", {
    d <- fgw_mgus(1:600)
    nd <- data.frame(age = c(50, 65, 80), sex = c("F", "M", "F"))
    times <- c(12, 60, 120, 240)
    same <- list(c("poly(age, 2) + sex", "age + I(age^2) + sex"),
                 c("scale(age) + sex", "age + sex"))
    for (pair in same) {
        fits <- lapply(pair, function(rhs)
            fgweight(as.formula(paste("Surv(etime, status) ~", rhs)), data = d, engine = "scalable"))
        p <- lapply(fits, predict, newdata = nd, times = times)
        expect_equal(p[[1]]$cif, p[[2]]$cif, tolerance = 1e-8, label = pair[1])
        expect_equal(p[[1]]$se, p[[2]]$se, tolerance = 1e-8, label = pair[1])
    }
    # a few of the fit's own rows predict with the fit's own design rows
    rows <- c(3, 100, 450)
    for (rhs in c("poly(age, 2) + sex", "scale(age) * sex", "poly(age, 3, raw = FALSE):sex")) {
        f <- as.formula(paste("Surv(etime, status) ~", rhs))
        fit <- fgweight(f, data = d)
        X <- model.matrix(reformulate(rhs), d)[, -1, drop = FALSE]
        L0 <- fit$basehaz$hazard[findInterval(as_float32(times), fit$basehaz$time)]
        pr <- predict(fit, d[rows, ], times = times, se.fit = FALSE)
        expect_equal(unname(pr$cif), 1 - exp(-outer(L0, exp(unname(drop(X[rows, ] %*% coef(fit)))))),
                     label = rhs)
    }
})

test_that("confidence limits on the plain, log and log-log scales, by hand", {
    cif <- matrix(c(0, 0.5, 0.9))
    se <- matrix(c(0, 0.1, 0.2))
    z <- qnorm(0.95)
    ll <- function(F, s, sgn) 1 - exp(-exp(log(-log(1 - F)) + sgn * z * s / ((1 - F) * -log(1 - F))))
    cases <- list(plain = list(lower = c(0, 0.5 - z * 0.1, 0.9 - z * 0.2), upper = c(0, 0.5 + z * 0.1, 1)),
                  log = list(lower = c(0, 0.5 * exp(-z * 0.2), 0.9 * exp(-z * 0.2 / 0.9)),
                             upper = c(0, 0.5 * exp(z * 0.2), 1)),
                  `log-log` = list(lower = c(0, ll(0.5, 0.1, -1), ll(0.9, 0.2, -1)),
                                   upper = c(0, ll(0.5, 0.1, 1), ll(0.9, 0.2, 1))))
    for (type in names(cases)) {
        lim <- ketumo:::conf_limits(cif, se, 0.9, type)
        expect_equal(drop(lim$lower), cases[[type]]$lower, label = type)
        expect_equal(drop(lim$upper), cases[[type]]$upper, label = type)
    }
    # through predict(): the log limits around the incidence, an abbreviation accepted
    fit <- fgweight(Surv(time, status) ~ x, data = tenths)
    pr <- predict(fit, data.frame(x = 0.3), times = 0.5, conf.type = "log", conf.int = 0.8)
    ref <- predict(fit, data.frame(x = 0.3), times = 0.5, conf.type = "pl", conf.int = 0.8)
    expect_identical(c(pr$conf.type, ref$conf.type), c("log", "plain"))
    expect_equal(log(pr$upper / pr$cif), qnorm(0.9) * pr$se / pr$cif)
    expect_equal(ref$lower, pr$cif - qnorm(0.9) * pr$se)
})

test_that("a conf.type or conf.int that is not one of those offered is refused", {
    fit <- fgweight(Surv(time, status) ~ x, data = tenths)
    nd <- data.frame(x = 0)
    bad <- list(list(conf.type = "logit"), list(conf.type = "lo"), list(conf.type = c("plain", "log")),
                list(conf.type = 1), list(conf.type = NA_character_),
                list(conf.int = 95), list(conf.int = 0), list(conf.int = 1), list(conf.int = NA),
                list(conf.int = c(0.9, 0.95)), list(conf.int = "0.95"))
    for (args in bad) {
        what <- names(args)
        expect_error(do.call(predict, c(list(fit, nd, times = 0.5), args)),
                     sprintf("'%s' must be", what), label = deparse(args))
    }
    expect_error(predict(fit, nd, conf.type = "logit"), "\"log-log\", \"plain\", \"log\"")
})

test_that("as.data.frame() of a prediction: one row per covariate row and time", {
    fit <- fgweight(Surv(time, status) ~ x, data = tenths)
    nd <- data.frame(x = c(-1, 0, 2), row.names = c("low", "mid", "high"))
    times <- c(0, 0.3, 0.8)
    pr <- predict(fit, nd, times = times)
    df <- as.data.frame(pr)
    expect_identical(names(df), c("row", "time", "cif", "se", "lower", "upper"))
    expect_identical(df$row, rep(c("low", "mid", "high"), each = 3))
    expect_identical(df$time, rep(times, 3))
    expect_identical(df$cif[df$row == "high"], unname(pr$cif[, "high"]))
    expect_identical(df$upper[df$row == "mid"], unname(pr$upper[, "mid"]))
    plain <- as.data.frame(predict(fit, nd, times = times, se.fit = FALSE))
    expect_identical(names(plain), c("row", "time", "cif"))
    expect_identical(plain$cif, df$cif)
    expect_identical(as.data.frame(predict(fit, times = 1))$row, "mean")
})

test_that("newdata lacking a covariate, with an unseen level or a wrong type is refused", {
    d <- fgw_mgus(1:300)
    cutoff <- 70
    fit <- fgweight(Surv(etime, status) ~ age + sex + I(age > cutoff), data = d)
    ok <- predict(fit, data.frame(age = 75, sex = "M"), times = 100)
    expect_equal(unname(ok$cif[1, 1]),
                 1 - exp(-fit$basehaz$hazard[findInterval(100, fit$basehaz$time)] *
                         exp(sum(coef(fit) * c(75, 1, 1)))))
    age <- d$age
    bad <- list(list(data.frame(sex = "F"), "no column 'age'"),
                list(data.frame(age = 60), "no column 'sex'"),
                list(data.frame(age = 60, sex = c("F", "X", "Y")), "'sex' has the levels X, Y, not seen in the fit \\(levels F, M\\)"),
                list(data.frame(age = 60, sex = 1), "'sex' must be a factor or character"),
                list(data.frame(age = "60", sex = "F"), "'age' was fitted with type \"numeric\""),
                list(data.frame(age = numeric(), sex = character()), "no rows"),
                list(list(age = 60, sex = "F"), "must be a data frame"))
    for (b in bad)
        expect_error(predict(fit, b[[1]], times = 100), b[[2]], label = b[[2]])
})

# Runs plot() on a null device with graphics::lines, polygon and legend
# traced; returns the arguments of each of their calls and par("usr").
traced_plot <- function(...)
{
    calls <- list(lines = list(), polygon = list(), legend = list())
    what <- list(lines = quote(list(x = x, ...)),
                 polygon = quote(list(x = x, y = y, col = col)),
                 legend = quote(list(x = x, y = y, legend = legend, col = col, lty = lty, lwd = lwd)))
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    for (f in names(what)) local({
        f <- f
        suppressMessages(trace(f, where = asNamespace("graphics"), print = FALSE, tracer = function()
            calls[[f]][[length(calls[[f]]) + 1L]] <<- eval(what[[f]], parent.frame())))
    })
    on.exit(suppressMessages(for (f in names(what)) untrace(f, where = asNamespace("graphics"))),
            add = TRUE, after = FALSE)
    pr <- plot(...)
    c(calls, list(result = pr, usr = graphics::par("usr")))
}

test_that("plot() gives the curves their colours, line types and widths, and ends them at the last time", {
    d <- fgw_mgus(1:400)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    nd <- data.frame(age = c(60, 72.25, 80), sex = c("F", "M", "F"))
    p <- traced_plot(fit, nd, lwd = 3, lty = 2:3, col = c("red", "blue", "green"), main = "title")
    expect_length(p$lines, 3L)
    expect_identical(lapply(p$lines, `[`, c("col", "lty", "lwd")),
                     list(list(col = "red", lty = 2L, lwd = 3), list(col = "blue", lty = 3L, lwd = 3),
                          list(col = "green", lty = 2L, lwd = 3)))
    expect_length(p$polygon, 3L)
    expect_identical(p$polygon[[2]]$col, grDevices::adjustcolor("blue", alpha.f = 0.15))
    # the steps: from 0 through every event time, on to the last time
    last <- max(d$etime)
    expect_identical(fit$last_time, last)
    cif <- p$result$cif[, 2]
    expect_identical(p$lines[[2]]$x, c(0, rep(fit$basehaz$time, each = 2), last))
    expect_identical(unname(p$lines[[2]][[2]]), rep(unname(cif), each = 2))
    # the frame from 0 to the last time, from 0 to the highest upper limit (4% margins)
    span <- function(lim) lim + c(-1, 1) * 0.04 * diff(lim)
    expect_equal(p$usr, c(span(c(0, last)), span(c(0, max(p$result$upper)))))
    expect_identical(p$legend[[1]]$legend, c("age = 60, sex = F", "age = 72.25, sex = M", "age = 80, sex = F"))
    expect_identical(p$legend[[1]][c("x", "y", "col", "lwd")],
                     list(x = "topleft", y = NULL, col = c("red", "blue", "green"), lwd = c(3, 3, 3)))
})

test_that("plot(): distinct default colours, the legend where asked, ylim fitted to xlim", {
    d <- fgw_mgus(1:400)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    nd <- data.frame(age = seq(40, 95, length.out = 12), sex = "M")
    p <- traced_plot(fit, nd, conf.int = FALSE, xlim = c(100, 200), legend.pos = "bottomright")
    cols <- vapply(p$lines, `[[`, "", "col")
    expect_length(unique(cols), 12L)
    expect_length(p$polygon, 0L)
    expect_identical(p$legend[[1]]$x, "bottomright")
    # the curves rise: what shows within xlim runs from the lowest at 100 to the highest at 200
    ends <- predict(fit, nd, times = c(100, 200), se.fit = FALSE)$cif
    expect_equal(p$usr[3:4], c(min(ends[1, ]), max(ends[2, ])) + c(-1, 1) * 0.04 * diff(range(ends)))
    at <- traced_plot(fit, nd[1:2, ], legend.pos = c(50, 0.3), legend = c("a", "b"))
    expect_identical(at$legend[[1]][c("x", "y", "legend")], list(x = 50, y = 0.3, legend = c("a", "b")))
    one <- traced_plot(fit, nd[1, ])
    expect_identical(one$lines[[1]]$col, "black")
    expect_length(one$legend, 0L)
    none <- traced_plot(fit, nd, legend = character())
    expect_length(none$legend, 0L)
    for (pos in list("upper left", c(1, 2, 3), TRUE)) {
        expect_error(q <- traced_plot(fit, nd, legend.pos = pos), "'legend.pos' must be c\\(x, y\\) or one of")
    }
})
