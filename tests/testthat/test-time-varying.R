# Time-varying coefficients: tt() terms and tstep(), fitted on the data
# split where the terms change, as several rows per subject.

# mgus2 with the competing deaths up to month `until` made censorings, so
# that no time-varying term changes after a competing event (Inf: no
# competing events at all).
late_deaths <- function(until)
{
    d <- fgw_mgus(distinct = TRUE)
    d$status[d$status == 2 & d$etime <= until] <- 0
    d
}

# The data split by hand at `cuts` (survSplit), the subject in `rid`.
hand_split <- function(d, cuts)
{
    d$start <- 0
    d$ended <- as.numeric(d$status != 0)
    Surv <- survival::Surv
    s <- survival::survSplit(Surv(start, etime, ended) ~ ., data = d, cut = cuts, id = "rid")
    s$status <- s$status * s$ended
    s
}

test_that("tt(age) with x * log(t) and tstep() agree with cmprsk::crr(cov2, tf) to 1e-6", {
    fgw_skip_long()
    cases <- list(
        list(d = late_deaths(Inf), tt = "log", f = Surv(etime, status) ~ age + sex + tt(age),
             tf = function(t) log(t), cov2 = function(d) d$age),
        list(d = late_deaths(120), tt = NULL, f = Surv(etime, status) ~ age + sex + tstep(age, c(60, 120)),
             tf = function(t) cbind(t > 60, t > 120), cov2 = function(d) cbind(d$age, d$age)))
    for (cs in cases) {
        d <- cs$d
        fit <- if (is.null(cs$tt)) fgweight(cs$f, d) else fgweight(cs$f, d, tt = cs$tt)
        cr <- cmprsk::crr(d$etime, d$status, cov1 = cbind(d$age, d$sex == "M"), cov2 = cs$cov2(d),
                          tf = cs$tf, init = unname(coef(fit)), gtol = 1e-10)
        expect_equal(unname(coef(fit)), unname(cr$coef), tolerance = 1e-6)
        expect_equal(unname(vcov(fit)), unname(cr$var), tolerance = 1e-6)
    }
})

test_that("a time-varying term is the fit of the data split by hand, with id, for all four censoring models (1e-12)", {
    d <- late_deaths(120)
    s <- hand_split(d, c(60, 120))
    s$a60 <- s$age * (s$etime > 60)
    s$a120 <- s$age * (s$etime > 120)
    d1 <- late_deaths(Inf)[1:500, ]
    et <- sort(unique(d1$etime[d1$status == 1]))
    s1 <- hand_split(d1, et)
    s1$alog <- s1$age * log(s1$etime)
    for (cens in list(~ 1, ~ strata(sex), ~ hgb, ~ hgb + strata(sex))) {
        by_hand <- fgweight(Surv(start, etime, status) ~ age + sex + a60 + a120, s, id = rid, censoring = cens)
        fit <- fgweight(Surv(etime, status) ~ age + sex + tstep(age, c(60, 120)), d, censoring = cens)
        expect_equal(unname(coef(fit)), unname(coef(by_hand)), tolerance = 1e-12)
        expect_equal(unname(vcov(fit)), unname(vcov(by_hand)), tolerance = 1e-12)
        expect_equal(fit$basehaz, by_hand$basehaz, tolerance = 1e-12)
        by_hand <- fgweight(Surv(start, etime, status) ~ age + alog, s1, id = rid, censoring = cens)
        fit <- fgweight(Surv(etime, status) ~ age + tt(age), d1, censoring = cens,
                        tt = function(x, t, ...) x * log(t))
        expect_equal(unname(coef(fit)), unname(coef(by_hand)), tolerance = 1e-12)
        expect_equal(unname(vcov(fit)), unname(vcov(by_hand)), tolerance = 1e-12)
    }
    expect_identical(names(coef(fit)), c("age", "`tt(age)`"))
    expect_identical(fit$subjects$n, by_hand$subjects$n)
})

test_that("several rows per subject with a time-varying term: the rows split again", {
    d <- late_deaths(120)
    s <- hand_split(d, 90)
    fit <- fgweight(Surv(start, etime, status) ~ age + tstep(age, c(60, 120)), s, id = rid, censoring = ~ hgb)
    ref <- fgweight(Surv(etime, status) ~ age + tstep(age, c(60, 120)), d, censoring = ~ hgb)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-12)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-12)
})

test_that("predict() of a time-varying fit takes the effect along time: that of the path of the hand-split fit", {
    d <- late_deaths(120)
    s <- hand_split(d, c(60, 120))
    s$a60 <- s$age * (s$etime > 60)
    s$a120 <- s$age * (s$etime > 120)
    by_hand <- fgweight(Surv(start, etime, status) ~ age + sex + a60 + a120, s, id = rid)
    fit <- fgweight(Surv(etime, status) ~ age + sex + tstep(age, c(60, 120)), d)
    times <- c(30, 60, 100, 200, 400)
    fixed <- predict(fit, data.frame(age = c(70, 55), sex = c("F", "M")), times = times)
    path <- data.frame(start = c(0, 60, 120), etime = c(60, 120, 500), sex = "F", age = 70,
                       a60 = c(0, 70, 70), a120 = c(0, 0, 70), who = 1)
    ph <- predict(by_hand, path, id = who, times = times)
    for (v in c("cif", "se", "lower", "upper"))
        expect_equal(unname(fixed[[v]][, 1L]), unname(ph[[v]][, 1L]), tolerance = 1e-12)
    # a path of the covariate itself: a woman of 55 from month 100 on 70
    pp <- predict(fit, data.frame(etime = c(100, 500), age = c(55, 70), sex = "F", who = 2), id = who, times = times)
    path2 <- data.frame(start = c(0, 60, 100, 120), etime = c(60, 100, 120, 500), sex = "F", age = c(55, 55, 70, 70),
                        a60 = c(0, 55, 70, 70), a120 = c(0, 0, 0, 70), who = 2)
    expect_equal(unname(pp$cif), unname(predict(by_hand, path2, id = who, times = times)$cif), tolerance = 1e-12)
    expect_error(predict(fit, data.frame(age = 70, sex = "F"), type = "lp"),
                 "the linear predictor of a fit with time-varying terms changes with time", fixed = TRUE)
})

test_that("zph() of the refit with age * log(t) no longer finds age's effect changing", {
    d <- late_deaths(Inf)
    fixed <- fgweight(Surv(etime, status) ~ age + sex, d)
    tv <- fgweight(Surv(etime, status) ~ age + sex + tt(age), d, tt = "log")
    expect_lt(zph(fixed)$table["age", "p"], 0.06)
    expect_gt(zph(tv)$table["age", "p"], 0.5)
})

test_that("what cannot be fitted exactly is refused by name", {
    d <- fgw_mgus(distinct = TRUE)
    expect_error(fgweight(Surv(etime, status) ~ age + tt(age), d, tt = "log"),
                 "tt(age) changes after a competing event: a subject with a competing event stays in the later risk sets with its covariates at that event", fixed = TRUE)
    expect_error(fgweight(Surv(etime, status) ~ age + tstep(age, 60), late_deaths(59)),
                 "tstep(age, 60) changes after a competing event", fixed = TRUE)
    d1 <- late_deaths(Inf)
    old <- options(ketumo.memory.limit = 1e6)
    expect_error(fgweight(Surv(etime, status) ~ age + tt(age), d1, tt = "log"),
                 "the time-varying terms split the 1384 rows into 83792 rows", fixed = TRUE)
    options(old)
    expect_error(fgweight(Surv(etime, status) ~ age + tstep(age, c(1, NA)), d1),
                 "tstep(age, c(1, NA)): the breaks must be distinct finite numbers", fixed = TRUE)
    expect_error(fgweight(Surv(etime, status) ~ age * tt(age), d1, tt = "log"),
                 "tt() and tstep() terms cannot be part of an interaction or of another term", fixed = TRUE)
    expect_error(fgweight(Surv(etime, status) ~ age + tstep(age, 60), d1, tt = "log"),
                 "'tt' gives the functions of tt() terms, and the formula has none", fixed = TRUE)
    expect_error(fgweight(Surv(etime, status) ~ age, d1, tt = "log"),
                 "'tt' gives the functions of tt() terms, and the formula has none", fixed = TRUE)
    expect_error(fgweight(Surv(d1$etime, d1$status) ~ d1$age + tt(d1$age), tt = "log"),
                 "tt() and tstep() terms need the data in 'data'", fixed = TRUE)
})
