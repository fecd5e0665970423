# Details a user meets at the edges of the interface: which subject a
# Schoenfeld residual belongs to, tt() terms, a propensity model whose
# treatment the regression leaves out, the printed p-values of Gray's
# test and the wording of the variance in print() and summary().

test_that("Schoenfeld residuals name the subject of each event, tied events included", {
    # named rows, a row dropped for a missing covariate and an event of
    # case weight 0 (in no sum, so without a residual)
    d <- fgw_mgus(1:400)
    rownames(d) <- paste0("s", d$id)
    d$age[7] <- NA
    d$w <- 1
    d$w[which(d$status == 1)[3]] <- 0
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, weights = w, na.action = na.omit)
    sch <- residuals(fit, "schoenfeld")
    who <- attr(sch, "subject")
    kept <- d[!is.na(d$age) & d$w > 0, ]
    expect_setequal(who, rownames(kept)[kept$status == 1])
    expect_identical(d[who, "etime"], as.numeric(rownames(sch)))
    expect_gt(anyDuplicated(rownames(sch)), 0)
    # z_i - r_i is the mean of the risk set at the event's time: one value
    # for all the events at a time only when each row has its own subject
    x <- cbind(d[who, "age"], d[who, "sex"] == "M")
    zbar <- x - unclass(sch)[, ]
    spread <- apply(zbar, 2, function(v) max(tapply(v, rownames(sch), function(u) diff(range(u)))))
    expect_lt(max(spread), 1e-12)
    expect_gt(min(abs(diff(x[rownames(sch) == rownames(sch)[anyDuplicated(rownames(sch))], 1]))), 0)
    # the names are those of the per-subject residuals, and of the data
    expect_true(all(who %in% rownames(residuals(fit, "score"))))
    expect_identical(attr(residuals(fit, "scaledsch"), "subject"), who)
})

test_that("tt() terms without their function, or in the censoring model, are refused with a message that says so", {
    d <- fgw_mgus(1:200)
    expect_error(fgweight(Surv(etime, status) ~ age + tt(age), data = d),
                 "'tt' must be a function(x, t, ...), \"log\" (x * log(t)) or a list of 1 such, one for each tt() term", fixed = TRUE)
    expect_error(fgweight(Surv(etime, status) ~ age, data = d, censoring = ~ tt(hgb)),
                 "tt() terms (time-varying coefficients) are not supported yet in the censoring model",
                 fixed = TRUE)
})

test_that("a propensity model whose treatment is not a covariate of the regression gives a warning", {
    d <- fgw_mgus(which(!is.na(survival::mgus2$hgb))[1:400])
    d$treated <- as.integer(d$hgb < 13)
    ps <- stats::glm(treated ~ age + sex, family = binomial, data = d)
    expect_warning(without <- fgweight(Surv(etime, status) ~ age, data = d, propensity = ps),
                   "the treatment of the propensity model ('treated') is not a covariate of the regression, so the fit estimates no effect of it: put it in the formula (Surv(time, status) ~ treated + ...) to estimate its effect with these weights",
                   fixed = TRUE)
    # fitted all the same, with the weights of the propensity model
    known <- fgweight(Surv(etime, status) ~ age, data = d, weights = without$weights)
    expect_identical(coef(without), coef(known))
    # the treatment in the formula, by name or inside a term, is no cause
    for (rhs in c("treated + age", "factor(treated) * sex"))
        expect_silent(fgweight(stats::as.formula(paste("Surv(etime, status) ~", rhs)), data = d,
                               propensity = ps))
})

test_that("Gray's p-values print as print.htest prints a p-value", {
    ci <- cif(Surv(etime, status) ~ sex, data = fgw_mgus())
    htest_p <- function(p) {
        test <- structure(list(statistic = c(X = 1), parameter = c(df = 1), p.value = p,
                               method = "m", data.name = "d"), class = "htest")
        line <- grep("p-value", utils::capture.output(print(test)), value = TRUE)
        sub(".*p-value (= )?", "", line)
    }
    for (digits in c(7L, 4L)) {
        old <- options(digits = digits)
        printed <- utils::capture.output(print(ci))
        options(old)
        rows <- printed[match("Gray's test of equal cumulative incidence across groups:", printed) + 2:3]
        shown <- vapply(strsplit(trimws(rows), " +"), function(f) f[4L], "")
        old <- options(digits = digits)
        expected <- vapply(ci$tests$p.value, htest_p, "")
        options(old)
        expect_identical(shown, expected, label = paste("digits", digits))
    }
})

test_that("the variance line says in words how the hazard takes in the entry and propensity models", {
    d <- fgw_mgus(which(!is.na(survival::mgus2$hgb))[1:400])
    d$treated <- as.integer(d$hgb < 13)
    ps <- stats::glm(treated ~ age + sex, family = binomial, data = d)
    d$exit <- d$age + d$etime / 12
    fits <- list(propensity = fgweight(Surv(etime, status) ~ treated, data = d, propensity = ps),
                 entry = fgweight(Surv(age, exit, status) ~ sex, data = d))
    said <- c(propensity = "; it accounts for the estimated propensity model (which enters the standard errors of the baseline hazard and of predictions only through the coefficients)",
              entry = " and for the estimated entry distribution (which enters the standard errors of the baseline hazard and of predictions only through the coefficients)")
    for (k in names(fits)) {
        line <- grep("^Variance: ", utils::capture.output(print(summary(fits[[k]]))), value = TRUE)
        expect_true(endsWith(line, said[[k]]), label = k)
    }
})
