# The edges of the data that a fit cannot or should not take as they are:
# too few clusters, aliased columns, failures of the iteration named by
# their cause, several rows per subject, and censoring covariates outside
# the regression.

edge_mgus <- function(rows = 1:400)
{
    d <- fgw_mgus(rows)
    d[complete.cases(d), ]
}


test_that("a single cluster is refused, and few clusters are named in a warning", {
    d <- edge_mgus()
    f <- Surv(etime, status) ~ age + sex
    single <- "^the clustered variance needs at least two clusters, and the data have a single cluster \\(of subjects of positive weight\\): its robust variance would be zero; leave 'cluster' out for the robust variance of independent subjects$"
    d$one <- 7
    expect_error(fgweight(f, data = d, cluster = one), single)
    expect_error(fgweight(f, data = d, cluster = one, variance = FALSE), single)
    # one cluster among the subjects of positive weight
    d$w <- 1
    d$two <- rep(1:2, length.out = nrow(d))
    d$w[d$two == 2] <- 0
    expect_error(fgweight(f, data = d, cluster = two, weights = w), single)

    # no more clusters than coefficients: the variance matrix is singular
    d$two <- rep(1:2, length.out = nrow(d))
    fit <- NULL
    expect_warning(fit <- fgweight(f, data = d, cluster = two),
                   "^only 2 clusters: the clustered robust variance is formed from 2 cluster sums, so that its variance matrix has rank at most 1 for 2 coefficients \\(it is singular\\); its standard errors are unreliable with fewer than about 20 clusters$")
    ev <- eigen(vcov(fit), symmetric = TRUE)$values
    expect_lt(ev[2] / ev[1], 1e-12)
    d$ten <- rep(1:10, length.out = nrow(d))
    expect_warning(fit <- fgweight(f, data = d, cluster = ten),
                   "^only 10 clusters: the clustered robust variance is formed from 10 cluster sums, which underestimate the variance when they are few; ")
    expect_true(any(grepl("clustered robust variance, 10 clusters", capture.output(summary(fit)))))
    expect_true(any(grepl("clustered robust variance, 10 clusters", capture.output(print(fit)))))
    # without a variance the clusters are not used: no warning
    expect_silent(fgweight(f, data = d, cluster = ten, variance = FALSE))
    d$twenty <- rep(1:20, length.out = nrow(d))
    expect_silent(fgweight(f, data = d, cluster = twenty))
})

test_that("aliased columns of either model are named before the fit, by both engines", {
    d <- edge_mgus()
    set.seed(11)
    d$age2 <- 2 * d$age - 3
    d$x1 <- rnorm(nrow(d))
    d$x2 <- rnorm(nrow(d))
    d$x3 <- d$x1 - d$x2
    d$x4 <- rnorm(nrow(d))
    d$x5 <- 3 * d$x4
    d$near <- d$age + rnorm(nrow(d), sd = 1e-6)
    d$hgb2 <- d$hgb / 10
    cases <- list(
        list(Surv(etime, status) ~ age + age2, ~ 1,
             "^the covariate column 'age2' is aliased: it is a linear combination of 'age', so its coefficient cannot be estimated; remove it from the formula$"),
        list(Surv(etime, status) ~ x1 + x2 + x3 + x4 + x5, ~ 1,
             "^the covariate columns 'x3' and 'x5' are aliased: 'x3' is a linear combination of 'x1' and 'x2'; 'x5' is a linear combination of 'x4', so their coefficients cannot be estimated; remove them from the formula$"),
        list(Surv(etime, status) ~ age + near, ~ strata(sex),
             "^the covariate column 'near' is aliased: it is a linear combination of 'age'"),
        list(Surv(etime, status) ~ age, ~ hgb + hgb2,
             "^the censoring model's covariate column 'hgb2' is aliased: it is a linear combination of 'hgb', so its censoring coefficient cannot be estimated; remove it from the censoring formula$"))
    for (e in cases) for (eng in c("reference", "scalable"))
        expect_error(fgweight(e[[1]], data = d, censoring = e[[2]], engine = eng), e[[3]],
                     label = paste(deparse(e[[1]]), eng))
    # a column well apart from the others is kept
    d$apart <- d$age + rnorm(nrow(d), sd = 1)
    expect_true(all(is.finite(coef(fgweight(Surv(etime, status) ~ age + apart, data = d)))))

    # judged among the subjects of positive weight
    d$w <- 1
    d$same <- d$age
    d$same[1:5] <- d$same[1:5] + 1
    d$w[1:5] <- 0
    expect_error(fgweight(Surv(etime, status) ~ age + same, data = d, weights = w),
                 "^the covariate column 'same' is aliased: it is a linear combination of 'age'")
    d$flat <- 1
    d$flat[1:5] <- 2
    expect_error(fgweight(Surv(etime, status) ~ age + flat, data = d, weights = w),
                 "^covariate 'flat' is constant among the subjects of positive weight: it cannot be estimated$")
})

test_that("the centred crossproduct behind the aliasing is that of the rows of positive weight", {
    set.seed(3)
    n <- 70000
    X <- cbind(a = rnorm(n, 2000), b = rbinom(n, 1, 0.3), c = runif(n))
    w <- rexp(n)
    w[sample(n, 100)] <- 0
    cp <- .Call("ketumo_centred_crossprod", X, w, PACKAGE = "ketumo")
    kept <- X[w > 0, ]
    expect_identical(cp$rows, as.double(nrow(kept)))
    expect_equal(cp$mean, unname(colMeans(kept)), tolerance = 1e-14)
    expect_equal(cp$cross / outer(cp$scale, cp$scale),
                 unname(crossprod(sweep(kept, 2, colMeans(kept)))), tolerance = 1e-12)
    expect_identical(rbind(cp$lo, cp$hi), unname(apply(kept, 2, range)))
})

test_that("a failed iteration of the scalable engine names its cause and column", {
    d <- edge_mgus()
    d$sep <- as.numeric(d$status == 1)
    d$neg <- 1 - d$sep
    d$cs <- as.numeric(d$status == 0)
    fails <- list(
        list(Surv(etime, status) ~ age + sep, ~ 1,
             "^the Newton-Raphson iteration for the coefficients did not converge with Kaplan-Meier censoring weights: the coefficient of 'sep' runs off to infinity \\('sep' [0-9.]+ at the last iterate, where its information has collapsed to [0-9.e-]+\\): the events of the cause of interest are separated by 'sep' \\(monotone likelihood: at their times, those with the event have the largest value of 'sep' among those at risk, or nearly so\\), so that it has no finite estimate; remove it, or merge the categories that separate them$"),
        list(Surv(etime, status) ~ neg + age, ~ hgb + strata(sex),
             "^the Newton-Raphson iteration for the coefficients did not converge with stratified Cox censoring weights: the coefficient of 'neg' runs off to infinity \\('neg' -[0-9.]+ at .* have the smallest value of 'neg' among"),
        list(Surv(etime, status) ~ age, ~ cs + hgb,
             "^the Cox model of the censoring times could not be fitted: the censoring coefficient of 'cs' runs off to infinity \\('cs' [0-9.]+ at the last iterate, .*: the censorings are separated by 'cs' \\(monotone likelihood: at their times, those censored have the largest value of 'cs' among"))
    for (e in fails)
        expect_error(fgweight(e[[1]], data = d, censoring = e[[2]]), e[[3]], label = deparse(e[[1]]))
    # the reference engine reports the failure without its cause
    expect_error(fgweight(Surv(etime, status) ~ age + sep, data = d, engine = "reference"),
                 "did not converge with Kaplan-Meier censoring weights \\(a singular information matrix, or 50 steps without convergence\\); the double-precision engine")

    # too few events: said first
    few <- d[d$status != 1 | seq_len(nrow(d)) == which(d$status == 1)[1], ]
    expect_error(fgweight(Surv(etime, status) ~ age + sex + hgb + creat, data = few),
                 "did not converge with Kaplan-Meier censoring weights: the data have 1 event of the cause of interest for 4 coefficients, too few to estimate them; the coefficients of ")

    # columns collinear only among the subjects at risk at the event times
    # (the three censored before the first event differ): the information
    # is singular at zero
    set.seed(4)
    s <- data.frame(time = c(0.1, 0.2, 0.3, 2:58), status = c(0, 0, 0, rep(c(1, 2, 0), length.out = 57)))
    s$x1 <- rnorm(60)
    s$x2 <- s$x1 + c(1, -1, 2, rep(0, 57))
    expect_error(fgweight(Surv(time, status) ~ x1 + x2, data = s),
                 "^the Newton-Raphson iteration for the coefficients did not converge with Kaplan-Meier censoring weights: the information matrix became singular at iteration 1 \\('x2' is nearly a linear combination of 'x1', among the subjects at risk at the event times\\)$")

    # censoring covariates on a small scale, whose information is small on
    # that scale, fit as on any other (the engine standardises them)
    d$h80 <- d$hgb / 80
    d$c80 <- d$creat / 80
    fit <- fgweight(Surv(etime, status) ~ age, data = d, censoring = ~ h80 + c80 + strata(sex))
    expect_true(all(is.finite(fit$se)))
})

test_that("several rows per subject are refused with clusters and warned of without", {
    s <- edge_split()
    found <- "865 of the 2249 rows \\(38%%\\) start exactly where a row with status 0%s stops"
    fit <- NULL
    expect_warning(fit <- fgweight(Surv(start, etime, status) ~ age + sex, data = s),
                   paste0("^", sprintf(found, ""), " \\(the first, row [0-9]+, at 60, where row [0-9]+ stops\\): the data look like several rows per subject \\(counting-process data\\)\\. fgweight\\(\\) fits each row as a separate subject with delayed entry"))
    # what the warning is about: the split rows move the age coefficient
    # away from the fit of one row per subject
    expect_equal(round(coef(fit)[["age"]], 4), -0.0059)
    expect_equal(round(coef(fgweight(Surv(etime, status) ~ age + sex, data = fgw_mgus()))[["age"]], 4), -0.0173)
    expect_error(fgweight(Surv(start, etime, status) ~ age + sex, data = s, cluster = rid),
                 paste0("^the data look like several rows per subject \\(counting-process data\\): ", sprintf(found, " of the same cluster"), " \\(the first, row [0-9]+, at 60, where row [0-9]+ stops\\); give the subject of each row as 'id' \\(fgweight\\(Surv\\(tstart, tstop, status\\) ~ \\.\\.\\., id = subject\\)\\), which joins a subject's rows, or one row per subject$"))

    # no false alarm: mgus2 on the age scale (whole years at entry, months
    # of follow-up), also with death as a censoring, and continuous times
    d <- survival::mgus2
    d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
    d$exit <- d$age + d$futime / 12
    expect_silent(fgweight(Surv(age, exit, status) ~ sex, data = d))
    d$pcm <- as.numeric(d$pstat == 1)
    expect_silent(fgweight(Surv(age, exit, pcm) ~ sex, data = d))
    set.seed(5)
    n <- 3000
    sim <- data.frame(entry = rexp(n), x = rnorm(n), status = sample(0:2, n, TRUE))
    sim$exit <- sim$entry + rexp(n)
    expect_silent(fgweight(Surv(entry, exit, status) ~ x, data = sim))
    # families whose times meet by chance: a warning, not an error
    d <- d[!is.na(d$hgb), ]
    d$family <- (seq_len(nrow(d)) - 1) %/% 3
    expect_warning(fgweight(Surv(age, exit, status) ~ sex, data = d, cluster = family),
                   "^2 of the 1371 rows \\(0.15%\\) start exactly where a row with status 0 of the same cluster stops .* in these rows, unless their times meet by chance")
})

test_that("the abutting rows are counted as derived by hand", {
    # censored rows 1, 2, 4, 6 stop at 1, 2, 4, 6; rows 2, 3, 4, 5 enter
    # at 1, 2, 2, 4: at 2 two entries meet one censoring
    time <- c(1, 2, 3, 4, 5, 6)
    code <- c(0L, 0L, 1L, 0L, 2L, 0L)
    entry <- c(0, 1, 2, 2, 4, 0.5)
    ab <- .Call("ketumo_abutting_rows", time, code, entry, NULL, PACKAGE = "ketumo")
    expect_identical(ab, list(pairs = 3, meeting = 4, rows = 4, first = 2L, partner = 1L))
    # row 3 alone in its cluster: it meets no censoring of its own cluster
    ab <- .Call("ketumo_abutting_rows", time, code, entry, c(1L, 1L, 2L, 1L, 1L, 1L), PACKAGE = "ketumo")
    expect_identical(ab, list(pairs = 3, meeting = 3, rows = 3, first = 2L, partner = 1L))
    ab <- .Call("ketumo_abutting_rows", time, code, entry + 0.25, NULL, PACKAGE = "ketumo")
    expect_identical(ab, list(pairs = 0, meeting = 0, rows = 0, first = NA_integer_, partner = NA_integer_))
})

test_that("censoring variables outside the regression are named in a message", {
    d <- edge_mgus()
    d$centre <- rep(c("a", "b"), length.out = nrow(d))
    expect_message(fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ hgb),
                   "^the censoring model uses 'hgb', which is not in the regression: the censoring weights adjust only the subjects after a competing event \\(the others keep weight 1\\), so that they remove the bias of censoring that depends on it only when it is in the regression too; if it is related to the event times given the regression covariates, the estimates keep that bias")
    expect_message(fgweight(Surv(etime, status) ~ age, data = d, censoring = ~ hgb + strata(centre, sex)),
                   "^the censoring model uses 'hgb', 'centre' and 'sex', which are not in the regression: .* depends on them only when they are in the regression too")
    # variables of the regression, however transformed, give none
    expect_silent(fgweight(Surv(etime, status) ~ age + log(hgb) + sex, data = d,
                           censoring = ~ hgb + strata(sex)))
    expect_silent(fgweight(Surv(etime, status) ~ age * sex, data = d, censoring = ~ I(age^2)))
})
