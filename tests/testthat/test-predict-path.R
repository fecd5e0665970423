# predict(fit, newdata, id =): the cumulative incidence along a covariate
# path given in counting-process rows.

# Two paths: subject "a" 60 years old and male to month 100, then 70, to
# month 300; subject "b" a woman of 50 to month 200.  `start`, `stop`:
# the names of the interval columns.
two_paths <- function(start = "tstart", stop = "etime")
{
    nd <- data.frame(c(0, 100, 0), c(100, 300, 200), age = c(60, 70, 50),
                     sex = factor(c("M", "M", "F"), c("F", "M")), who = c("a", "a", "b"))
    names(nd)[1:2] <- c(start, stop)
    nd
}

test_that("a path agrees with survfit() of coxph() on finegray() data with id: incidence to 1e-8", {
    fgw_skip_long()
    d <- fgw_mgus(distinct = TRUE)
    fit <- fgweight(Surv(etime, status) ~ age + sex, d, cens.correction = FALSE)
    d$ev <- factor(d$status, 0:2, c("censored", "pcm", "death"))
    Surv <- survival::Surv
    fg <- survival::finegray(Surv(etime, ev) ~ ., data = d[c("id", "etime", "ev", "age", "sex")], id = id)
    cf <- survival::coxph(Surv(fgstart, fgstop, fgstatus) ~ age + sex, weights = fgwt, data = fg, cluster = id)
    times <- c(5, 50, 99.5, 100, 150, 250, 300)
    nd <- two_paths("fgstart", "fgstop")
    nd$fgstatus <- 0
    sf <- summary(survival::survfit(cf, newdata = nd, id = who), times = times, extend = TRUE)
    pr <- predict(fit, two_paths(), id = who, times = times)
    expect_equal(colnames(pr$cif), c("a", "b"))
    expect_equal(as.vector(pr$cif[, "a"]), 1 - sf$surv[sf$strata == "a"], tolerance = 1e-8)
    # survfit() carries the curve of "b" past the end of its path, where
    # its covariates are not given; predict() leaves it NA there
    b <- times <= 200
    expect_equal(unname(pr$cif[b, "b"]), 1 - sf$surv[sf$strata == "b"][b], tolerance = 1e-8)
    expect_true(all(is.na(pr$cif[!b, "b"])) && all(is.na(pr$se[!b, "b"])))
})

# A path whose rows all hold one covariate row is that row's time-fixed
# prediction, estimate and standard error, for every kind of fit: the
# increments of the hazard's influence between the rows' ends add up to
# its influence at the time asked for.
test_that("a path of constant covariates is the time-fixed prediction (1e-12) for every kind of fit", {
    d <- fgw_mgus(1:300)
    d$w <- 0.5 + (seq_len(nrow(d)) %% 4) / 3
    d$k <- 1 + seq_len(nrow(d)) %% 3
    d$centre <- seq_len(nrow(d)) %% 30
    s <- edge_split()
    s <- s[s$rid <= 300, ]
    fits <- list(
        km = fgweight(Surv(etime, status) ~ age + sex, d),
        cox = fgweight(Surv(etime, status) ~ age + sex, d, censoring = ~ age + strata(sex)),
        weights = fgweight(Surv(etime, status) ~ age + sex, d, weights = w),
        frequency = fgweight(Surv(etime, status) ~ age + sex, d, weights = k, weights.type = "frequency"),
        frequency_cluster = fgweight(Surv(etime, status) ~ age + sex, d, weights = k, weights.type = "frequency",
                                     cluster = centre),
        excluded = fgweight(Surv(etime, status) ~ age + hgb, d, na.action = na.exclude),
        cluster = fgweight(Surv(etime, status) ~ age + sex, d, cluster = centre),
        rows = fgweight(Surv(start, etime, status) ~ age + sex, s, id = rid, censoring = ~ age),
        reference = fgweight(Surv(etime, status) ~ age + sex, d, engine = "reference"))
    times <- c(0, 10, 60, 61, 200, 350)
    for (f in names(fits)) {
        fixed <- predict(fits[[f]], data.frame(age = 65, sex = "F", hgb = 12), times = times)
        path <- predict(fits[[f]], data.frame(start = c(0, 12, 60), etime = c(12, 60, 400), age = 65, sex = "F", hgb = 12, who = 7),
                        id = who, times = times)
        for (v in c("cif", "se", "lower", "upper"))
            expect_equal(unname(path[[v]]), unname(fixed[[v]]), tolerance = 1e-12, label = paste(f, v))
    }
})

# The standard error against each subject's influence by a numerical
# derivative of the path's prediction in that subject's case weight, the
# fit refitted (censoring model too: the corrected variance).
test_that("the standard error along a path is that of the numerical influence of each subject (1e-6)", {
    d <- fgw_mgus(seq(1, 1380, by = 23), distinct = TRUE)
    nd <- data.frame(etime = c(40, 90, 400), age = c(60, 65, 72), sex = c("M", "M", "F"), who = 1)
    times <- c(30, 80, 150, 300)
    for (cens in list(~ 1, ~ age)) {
        at <- function(w) {
            fit <- fgweight(Surv(etime, status) ~ age + sex, d, weights = w, censoring = cens)
            predict(fit, nd, id = who, times = times, se.fit = FALSE)$cif[, 1]
        }
        pr <- predict(fgweight(Surv(etime, status) ~ age + sex, d, censoring = cens), nd, id = who, times = times)
        h <- 1e-5
        IF <- vapply(seq_len(nrow(d)), function(i) {
            up <- dn <- rep(1, nrow(d))
            up[i] <- 1 + h
            dn[i] <- 1 - h
            (at(up) - at(dn)) / (2 * h)
        }, numeric(length(times)))
        expect_equal(unname(pr$se[, 1]), unname(sqrt(rowSums(IF^2))), tolerance = 1e-6, label = deparse(cens))
    }
})

test_that("a path of a fit of Surv(time, status) takes each row from the end of the previous one", {
    d <- fgw_mgus(1:400)
    fit <- fgweight(Surv(etime, status) ~ age + sex, d)
    nd <- two_paths()
    pr <- predict(fit, nd[c(3, 2, 1), -1], id = who, times = c(50, 150, 250))
    d$tstart <- 0
    pc <- predict(fgweight(Surv(tstart, etime, status) ~ age + sex, d), nd, id = who, times = c(50, 150, 250))
    expect_equal(pr$cif[, c("a", "b")], pc$cif, tolerance = 1e-14)
})

test_that("a path that cannot be predicted is refused by name", {
    d <- fgw_mgus(1:400)
    d$tstart <- 0
    fit <- fgweight(Surv(etime, status) ~ age + sex, d)
    fit3 <- fgweight(Surv(tstart, etime, status) ~ age + sex, d)
    nd <- data.frame(tstart = c(0, 100), etime = c(100, 300), age = c(60, 70), sex = "M", who = 1)
    late <- nd
    late$tstart <- c(50, 100)
    expect_error(predict(fit3, late, id = who),
                 "the path 1 in 'newdata' begins at 50, after the first event time of the fit (", fixed = TRUE)
    gap <- data.frame(tstart = c(0, 120), etime = c(100, 300), age = 60, sex = "M", who = 1)
    expect_error(predict(fit3, gap, id = who),
                 "the rows of subject 1 (id) must abut, each ending where the next begins: they leave a gap from 100 to 120", fixed = TRUE)
    expect_error(predict(fit, nd, id = c(1, 1, 2)), "'id' has 3 values for the 2 rows of 'newdata'", fixed = TRUE)
    expect_error(predict(fit, nd[-2], id = who),
                 "a path in 'newdata' needs the column 'etime' of the fit's response, numbers without NA, to give the end of each row", fixed = TRUE)
    expect_error(predict(fit, nd, id = who, type = "lp"),
                 "'id' (a covariate path) applies to the cumulative incidence, type = \"cif\"", fixed = TRUE)
    expect_error(predict(fit, id = 1), "'id' names the paths of 'newdata': give 'newdata' as well", fixed = TRUE)
    back <- data.frame(tstart = 0, etime = c(100, 100), age = 60, sex = "M", who = 1:2)
    back$tstart[2] <- 100
    expect_error(predict(fit3, back, id = who),
                 "row 2 of the path in 'newdata' ends (100) no later than it begins (100)", fixed = TRUE)
    fitx <- fgweight(Surv(etime / 12, status) ~ age + sex, d)
    expect_error(predict(fitx, nd, id = who), "a path needs the times of the fit's response as columns of 'newdata'", fixed = TRUE)
})
