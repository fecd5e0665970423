# cif(): Aalen-Johansen cumulative incidence by group and cause, its
# variance, and Gray's K-sample test.

cif_mgus <- function()
{
    d <- survival::mgus2
    d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
    d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
    d$ageband <- cut(d$age, c(0, 60, 70, 80, Inf))
    d
}

# Integer times (many ties, also between causes), three causes and
# censoring, three groups and two strata.
cif_simulated <- function(n, seed)
{
    set.seed(seed)
    data.frame(time = sample(1:25, n, replace = TRUE),
               status = sample(0:3, n, replace = TRUE, prob = c(0.3, 0.3, 0.25, 0.15)),
               arm = sample(c("a", "b", "c"), n, replace = TRUE),
               site = sample(1:2, n, replace = TRUE))
}

# The jumps of a cmprsk::cuminc curve: its times run 0, t1, t1, ..., tk,
# tk, tmax, and the estimate after each jump sits at the second copy.
cuminc_jumps <- function(curve)
{
    at <- if (length(curve$time) > 2L) seq(3L, length(curve$time) - 1L, by = 2L) else integer()
    data.frame(time = curve$time[at], est = curve$est[at], var = curve$var[at])
}

test_that("estimates, variances and Gray's tests agree with cmprsk::cuminc", {
    skip_if_not_installed("cmprsk")
    m <- cif_mgus()
    s <- cif_simulated(400, 17)
    s2 <- s[s$arm != "c", ]
    cases <- list(
        list(data = m, formula = Surv(etime, status) ~ sex, group = "sex", strata = NULL, rho = 0),
        list(data = m, formula = Surv(etime, status) ~ sex, group = "sex", strata = "ageband", rho = 0),
        list(data = s2, formula = Surv(time, status) ~ arm, group = "arm", strata = NULL, rho = 0),
        list(data = s, formula = Surv(time, status) ~ arm, group = "arm", strata = NULL, rho = 0),
        list(data = s, formula = Surv(time, status) ~ arm, group = "arm", strata = "site", rho = 0),
        list(data = s, formula = Surv(time, status) ~ arm, group = "arm", strata = "site", rho = 1))
    for (cs in cases) {
        d <- cs$data
        fit <- if (is.null(cs$strata)) cif(cs$formula, data = d, rho = cs$rho)
               else eval(bquote(cif(cs$formula, data = d, strata = .(as.name(cs$strata)), rho = cs$rho)))
        ref <- if (is.null(cs$strata)) cmprsk::cuminc(d[[all.vars(cs$formula)[1]]], d[[all.vars(cs$formula)[2]]],
                                                      d[[cs$group]], rho = cs$rho)
               else cmprsk::cuminc(d[[all.vars(cs$formula)[1]]], d[[all.vars(cs$formula)[2]]],
                                   d[[cs$group]], d[[cs$strata]], rho = cs$rho)
        for (g in fit$groups) for (k in fit$causes) {
            mine <- fit$estimates[fit$estimates$group == g & fit$estimates$cause == k, c("time", "est", "var")]
            rownames(mine) <- NULL
            expect_equal(mine, cuminc_jumps(ref[[paste(g, k)]]), tolerance = 1e-10)
        }
        expect_equal(fit$tests$stat, unname(ref$Tests[fit$causes, "stat"]), tolerance = 1e-10)
        expect_equal(fit$tests$df, unname(ref$Tests[fit$causes, "df"]))
        # cuminc's own chi-square tail is accurate to about 1e-9 relative,
        # so the p-values are compared on the absolute scale
        expect_equal(fit$tests$p.value, unname(ref$Tests[fit$causes, "pv"]), tolerance = 1e-10,
                     scale = 1)
    }
})

test_that("four subjects: the incidence and its variance worked out by hand", {
    # Times 1, 1, 2, 3 with status 1, 1, 2, 0.  At t = 1 four are at risk
    # and two fail of cause 1: S = 1/2, F1 = 2/4.  At t = 2 two are at risk
    # and one fails of cause 2: F2 = S(2-) * 1/2 = 1/4.
    d <- data.frame(time = c(1, 1, 2, 3), status = c(1, 1, 2, 0))
    fit <- cif(Surv(time, status) ~ 1, data = d)
    # variance of a hazard increment d / Y: d (Y - d) / ((Y - 1) Y^2)
    v_tied <- 2 * (4 - 2) / (3 * 4^2)             # cause 1 at t = 1
    v_single <- 1 * (2 - 1) / (1 * 2^2)           # cause 2 at t = 2
    # F1 has a single jump: var = S(1-)^2 v_tied.
    # F2(2): the increment of cause 1 at t = 1 enters with
    # r = (F2(2) - F2(1)) / S(1) = (1/4) / (1/2), that of cause 2 at t = 2
    # with weight S(2-)^2 = 1/4.
    expected <- data.frame(group = "all", cause = c("1", "2"), time = c(1, 2),
                           est = c(1/2, 1/4),
                           var = c(v_tied, (1/2)^2 * v_tied + (1/2)^2 * v_single),
                           stringsAsFactors = FALSE)
    rownames(fit$estimates) <- NULL
    expect_equal(fit$estimates, expected)
    expect_equal(expected$var, c(1/12, 1/12))
    expect_null(fit$tests)
    expect_equal(summary(fit, times = c(0.5, 1, 2.5, 3, 3.5))$table$est,
                 c(0, 1/2, 1/2, 1/2, NA, 0, 0, 1/4, 1/4, NA))
})

test_that("counts whose products pass the integer range give the variance of the worked formula", {
    # 40 000 of 100 000 fail of cause 1 at t = 1: d (Y - d) = 2.4e9 > 2^31
    d <- data.frame(time = rep(1:2, c(70000, 30000)), status = rep(c(1, 2, 0), c(40000, 30000, 30000)))
    fit <- expect_silent(cif(Surv(time, status) ~ 1, data = d))
    Y <- 1e5
    expect_equal(fit$estimates$var, c(4e4 * 6e4, 3e4 * 7e4) / ((Y - 1) * Y^2), tolerance = 1e-14)
})

test_that("Gray's test on four subjects worked out by hand", {
    # Times 1, 2, 3, 4, status 1, 1, 1, 0, groups a, b, b, b.  At t = 1 one
    # of the four at risk fails, in group a whose share is 1/4: score
    # 1 - 1/4, variance (1/4)(3/4).  Afterwards nobody of group a is at risk,
    # so the later failures add nothing to either.
    d <- data.frame(time = 1:4, status = c(1, 1, 1, 0), arm = c("a", "b", "b", "b"))
    fit <- cif(Surv(time, status) ~ arm, data = d)
    stat <- (3/4)^2 / ((1/4) * (3/4))
    expect_equal(fit$tests, data.frame(cause = "1", stat = stat, df = 1L,
                                       p.value = pchisq(stat, 1, lower.tail = FALSE),
                                       stringsAsFactors = FALSE))
})

test_that("summary() at chosen times agrees with cmprsk::timepoints", {
    skip_if_not_installed("cmprsk")
    m <- cif_mgus()
    fit <- cif(Surv(etime, status) ~ sex, data = m)
    times <- c(0, 12, 120, 300, max(m$etime), max(m$etime) + 1)
    tab <- summary(fit, times = times)$table
    ref <- cmprsk::timepoints(cmprsk::cuminc(m$etime, m$status, m$sex), times)
    for (g in fit$groups) for (k in fit$causes) {
        row <- tab[tab$group == g & tab$cause == k, ]
        expect_equal(row$est, unname(ref$est[paste(g, k), ]), tolerance = 1e-10)
        expect_equal(row$var, unname(ref$var[paste(g, k), ]), tolerance = 1e-10)
    }
})

test_that("a factor status gives the fit of its numeric codes", {
    m <- cif_mgus()
    m$event <- factor(m$status, 0:2, c("censored", "progression", "death"))
    by_code <- cif(Surv(etime, status) ~ sex, data = m)
    by_level <- cif(Surv(etime, event) ~ sex, data = m, cencode = "censored")
    expect_equal(by_level$causes, c("progression", "death"))
    expect_equal(by_level$estimates[c("time", "est", "var")], by_code$estimates[c("time", "est", "var")])
    expect_equal(by_level$tests$stat, by_code$tests$stat)
})

test_that("groups without information are left out of the test, with a warning", {
    skip_if_not_installed("cmprsk")
    s <- cif_simulated(200, 3)
    late <- data.frame(time = 0.5, status = 0, arm = "d", site = 1)
    expect_warning(fit <- cif(Surv(time, status) ~ arm, data = rbind(s, late, late)),
                   "leaves out the groups without information: d for cause 1; d for cause 2; d for cause 3")
    ref <- cmprsk::cuminc(s$time, s$status, s$arm)
    expect_equal(fit$tests$df, rep(2L, 3))
    expect_equal(fit$tests$stat, unname(ref$Tests[, "stat"]), tolerance = 1e-10)
    # with a single informative group no test is left, the estimates stay
    one <- rbind(s[s$arm == "a", ], late)
    warned <- capture_warnings(fit1 <- cif(Surv(time, status) ~ arm, data = one))
    expect_length(warned, 2L)
    expect_match(warned[1], "without information: a, d for cause 1; a, d for cause 2")
    expect_match(warned[2], "cause 1, 2, 3 is undefined \\(NA\\)")
    expect_equal(fit1$tests[c("stat", "df", "p.value")],
                 data.frame(stat = rep(NA_real_, 3), df = 0L, p.value = NA_real_))
    alone <- cif(Surv(time, status) ~ 1, data = s[s$arm == "a", ])
    expect_equal(fit1$estimates[fit1$estimates$group == "a", c("cause", "time", "est", "var")],
                 alone$estimates[c("cause", "time", "est", "var")])
})

test_that("invalid input stops with a message", {
    d <- data.frame(time = c(1, 2, 3, 4), status = c(1, 2, 0, 1), arm = c("a", "a", "b", "b"),
                    event = factor(c("pcm", "death", "none", "pcm")))
    cases <- list(
        list(quote(cif(~ arm, data = d)), "'formula' must be Surv\\(time, status\\) ~ group"),
        list(quote(cif(Surv(time, status) ~ arm, data = d, subset = time > 9)), "no subjects are left"),
        list(quote(cif(Surv(time, status) ~ arm, data = d, cencode = c(0, 1))), "'cencode' must be a single value"),
        list(quote(cif(Surv(time, status) ~ arm, data = d, cencode = "none")), "'cencode' must be a number"),
        list(quote(cif(Surv(time, event) ~ arm, data = d, cencode = "0")), "'cencode' \\(0\\) is not a level"),
        list(quote(cif(Surv(time, status) ~ arm, data = d, cause = 3)), "cause 3 has no event in the data \\(its causes: 1, 2\\)"),
        list(quote(cif(Surv(time, status) ~ arm, data = d, cause = 0)), "cause 0 has no event"),
        list(quote(cif(Surv(time, 0 * status) ~ arm, data = d)), "the data have no event"),
        list(quote(cif(Surv(time - 2, status) ~ arm, data = d)), "finite and not negative"),
        list(quote(cif(Surv(time, status) ~ arm, data = d, rho = NA)), "'rho' must be a single finite number"))
    for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
    fit <- cif(Surv(time, status) ~ arm, data = d)
    expect_error(plot(fit, cause = 5), "'cause' must be among the causes of the fit: 1, 2")
})

test_that("plot() draws both kinds and returns the fit invisibly", {
    fit <- cif(Surv(etime, status) ~ sex, data = cif_mgus())
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    expect_invisible(plot(fit))
    expect_identical(plot(fit, type = "stacked", cause = 1), fit)
    expect_output(print(fit), "Gray's test of equal cumulative incidence")
})

test_that("cif() refuses survival types other than right-censored data with or without delayed entry", {
    d <- data.frame(a = c(0, 1, 2, 0), b = c(3, 4, 5, 6), s = c(1, 2, 0, 1), g = c(1, 1, 2, 2))
    expect_error(cif(survival::Surv(a, b, type = "interval2") ~ g, data = d),
                 "cif() takes right-censored data, Surv(time, status), or right-censored data with delayed entry, Surv(entry, exit, status)",
                 fixed = TRUE)
})
