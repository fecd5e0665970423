# Wald tests of terms, and the model methods formula(), terms(),
# model.frame(), model.matrix(), fitted() and update().

anova_data <- function()
{
    d <- fgw_mgus()
    d$hgbc <- cut(d$hgb, c(0, 11, 13, 15, 30))
    d
}

# the chi-square upper tail of the statistic b' V^-1 b, by hand
hand_wald <- function(b, V)
{
    chisq <- drop(t(b) %*% solve(V) %*% b)
    c(length(b), chisq, 1 - pchisq(chisq, length(b)))
}

test_that("anova() gives the Wald test of each term with the robust variance", {
    d <- anova_data()
    fit <- fgweight(Surv(etime, status) ~ age + sex + hgbc, data = d, engine = "scalable")
    tab <- anova(fit)
    expect_s3_class(tab, c("anova", "data.frame"))
    expect_identical(rownames(tab), c("age", "sex", "hgbc"))
    expect_identical(names(tab), c("Df", "Chisq", "Pr(>Chisq)"))
    expect_match(attr(tab, "heading")[1L], "Wald tests with the robust")
    b <- coef(fit)
    se <- sqrt(diag(vcov(fit)))
    expect_equal(tab["age", "Chisq"], unname((b["age"] / se["age"])^2), tolerance = 1e-12)
    expect_equal(tab["sex", "Chisq"], unname((b["sexM"] / se["sexM"])^2), tolerance = 1e-12)
    h <- grep("^hgbc", names(b))
    expect_length(h, 3L)
    expect_equal(unlist(tab["hgbc", ]), hand_wald(b[h], vcov(fit)[h, h]),
                 tolerance = 1e-12, check.attributes = FALSE)
})

test_that("anova() of two nested fits tests the extra terms in the larger fit", {
    d <- anova_data()
    d <- d[!is.na(d$hgb), ]
    small <- fgweight(Surv(etime, status) ~ age, data = d, engine = "scalable")
    large <- fgweight(Surv(etime, status) ~ age + sex + hgbc, data = d, engine = "scalable")
    extra <- names(coef(large)) != "age"
    want <- hand_wald(coef(large)[extra], vcov(large)[extra, extra])
    for (tab in list(anova(small, large), anova(large, small))) {
        expect_s3_class(tab, "anova")
        expect_true(all(is.na(tab[1L, ])))
        expect_equal(unlist(tab[2L, ]), want, tolerance = 1e-12, check.attributes = FALSE)
        expect_match(paste(attr(tab, "heading"), collapse = ""), "Model 2: age \\+ sex \\+ hgbc")
    }
})

test_that("anova() refuses fits it cannot compare", {
    d <- anova_data()
    full <- d[!is.na(d$hgb), ]
    a <- fgweight(Surv(etime, status) ~ age + sex, data = full, engine = "scalable")
    b <- fgweight(Surv(etime, status) ~ age + hgbc, data = full, engine = "scalable")
    fewer <- full[-(1:5), ]
    other_n <- fgweight(Surv(etime, status) ~ age + sex + hgbc, data = fewer, engine = "scalable")
    other_rows <- fgweight(Surv(etime, status) ~ age + sex + hgbc, data = full,
                           subset = age > 60, engine = "scalable")
    same <- fgweight(Surv(etime, status) ~ sex + age, data = full, engine = "scalable")
    novar <- fgweight(Surv(etime, status) ~ age + sex + hgbc, data = full, variance = FALSE,
                      engine = "scalable")
    cases <- list(
        list(a, b, "not nested"),
        list(a, same, "the same terms"),
        list(a, other_n, "not of the same data \\(data = full and data = fewer\\)"),
        list(a, other_rows, sprintf("not of the same subjects \\(%d and %d subjects\\)",
                                    nrow(full), sum(full$age > 60))),
        list(a, list(), "compares two fgweight fits"),
        list(a, novar, "refit with variance = TRUE"))
    for (cs in cases)
        expect_error(anova(cs[[1L]], cs[[2L]]), cs[[3L]])
    expect_error(anova(novar), "refit with variance = TRUE")
})

test_that("formula(), terms() and model.frame() give the fit's model", {
    d <- anova_data()
    d$etime[3L] <- NA
    fit <- fgweight(Surv(etime, status) ~ . - creat,
                    data = d[, c("etime", "status", "age", "sex", "creat")], censoring = ~ creat, engine = "scalable")
    expect_identical(formula(fit)[[2L]], quote(Surv(etime, status)))
    expect_identical(attr(terms(formula(fit)), "term.labels"), c("age", "sex"))
    tt <- terms(fit)
    expect_identical(attr(tt, "response"), 1L)
    expect_identical(attr(tt, "term.labels"), c("age", "sex"))
    mf <- model.frame(fit)
    # rows missing the time or the censoring covariate are gone, as in the fit
    used <- !is.na(d$etime) & !is.na(d$creat)
    expect_identical(nrow(mf), fit$n)
    expect_identical(nrow(mf), sum(used))
    expect_equal(mf$age, d$age[used])
    expect_equal(unclass(model.response(mf))[, "status"], d$status[used], check.attributes = FALSE)
})

test_that("model.matrix() and fitted() give the design and x'beta of the fit", {
    d <- anova_data()
    fit <- fgweight(Surv(etime, status) ~ age + sex + hgbc, data = d,
                    na.action = na.exclude, engine = "scalable")
    X <- model.matrix(fit)
    expect_identical(colnames(X), names(coef(fit)))
    expect_identical(attr(X, "assign"), c(1L, 2L, 3L, 3L, 3L))
    ok <- !is.na(d$hgb)
    expect_equal(X[, "age"], d$age[ok], check.attributes = FALSE)
    expect_equal(X[, "hgbc(13,15]"], as.numeric(d$hgbc[ok] == "(13,15]"), check.attributes = FALSE)
    lp <- fitted(fit)
    expect_length(lp, nrow(d))
    expect_identical(unname(which(is.na(lp))), which(!ok))
    expect_equal(lp[ok], drop(X %*% coef(fit)), tolerance = 1e-14, check.attributes = FALSE)
    expect_equal(fitted(fit, type = "risk"), exp(lp))
    expect_error(fitted(fit, type = "expected"), "should be one of")
})

test_that("update() adds a term and refits as fgweight() called directly", {
    d <- anova_data()
    fit <- fgweight(Surv(etime, status) ~ age, data = d, censoring = ~ sex, engine = "scalable")
    up <- update(fit, . ~ . + hgbc)
    direct <- fgweight(Surv(etime, status) ~ age + hgbc, data = d, censoring = ~ sex,
                       engine = "scalable")
    expect_identical(coef(up), coef(direct))
    expect_identical(vcov(up), vcov(direct))
    expect_identical(up$censoring$covariates, "sexM")
})

test_that("update() of a fit clustered in its formula keeps the clusters", {
    d <- survival::mgus2[1:400, ]
    d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
    d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
    d$fam <- (seq_len(nrow(d)) - 1L) %/% 3L
    fit <- fgweight(Surv(etime, status) ~ age + sex + cluster(fam), data = d)
    expect_identical(deparse(formula(fit)[[3L]]), "age + sex + cluster(fam)")
    smaller <- update(fit, . ~ . - sex)
    expect_identical(smaller$n_clusters, fit$n_clusters)
    expect_equal(smaller$var,
                 fgweight(Surv(etime, status) ~ age, data = d, cluster = fam)$var, tolerance = 1e-14)
    expect_false(isTRUE(all.equal(smaller$var,
                                  fgweight(Surv(etime, status) ~ age, data = d)$var)))
})
