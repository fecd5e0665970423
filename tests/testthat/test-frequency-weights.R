# Frequency weights (weights.type = "frequency"): a data set collapsed into
# its distinct rows with the count of each is fitted as the data with each
# row repeated that many times, each copy a subject of its own.

# survival::mgus2 with the times coarsened to two-year steps and the
# covariates to groups, collapsed by aggregate() into the distinct rows
# with their counts (`rows`, two of them given the count 0, which drops
# them), and the same data with each row repeated count times
# (`expanded`).  `family` groups the rows by age group and sex, so that
# the copies of a row are in its family; `entry` is 0 or 2 years.
freq_fixture <- function()
{
    d <- fgw_mgus()
    d$years <- ceiling(d$etime / 24) * 2
    d$agegrp <- findInterval(d$age, c(60, 70, 80)) + 1
    d$anemia <- as.integer(!is.na(d$hgb) & d$hgb < 12)
    d$entry <- pmin(2 * (d$agegrp %/% 3), d$years - 1)
    d$family <- 2 * d$agegrp + (d$sex == "M")
    rows <- aggregate(list(count = rep(1, nrow(d))),
                      d[c("entry", "years", "status", "agegrp", "sex", "anemia", "family")], sum)
    rows$count[c(5, 40)] <- 0
    rows$row <- seq_len(nrow(rows))
    list(rows = rows, expanded = rows[rep(seq_len(nrow(rows)), rows$count), ])
}

freq_censoring <- list(km = ~ 1, km_strata = ~ strata(sex), cox = ~ anemia,
                       cox_strata = ~ anemia + strata(sex))

# The fits of the rows with frequency weights and of the expanded data for
# one censoring model, correction and design: "plain", clusters by family
# or by row (each row a cluster of its copies), delayed entry with and
# without clusters.
freq_pair <- function(fx, censoring, correction, design)
{
    entry <- grepl("entry", design)
    cluster <- switch(design, family = , entry_family = quote(family), row = quote(row))
    f <- if (entry) Surv(entry, years, status) ~ agegrp + sex else Surv(years, status) ~ agegrp + sex
    # (the data are named in this frame, the formula's, where the methods
    # that rebuild the model frame look for them)
    rows <- fx$rows
    expanded <- fx$expanded
    fit <- function(data, weights, type)
        with_few_clusters(eval(bquote(
            fgweight(f, data = .(data), censoring = freq_censoring[[censoring]],
                     cens.correction = correction, cluster = .(cluster),
                     weights = .(weights), weights.type = type))))
    list(rows = fit(quote(rows), quote(count), "frequency"),
         expanded = fit(quote(expanded), NULL, "sampling"))
}

test_that("frequency weights give the coefficients, variance, hazard and predictions of the expanded data", {
    fx <- freq_fixture()
    new <- data.frame(agegrp = c(1, 4), sex = c("F", "M"))
    cases <- expand.grid(censoring = names(freq_censoring), correction = c(TRUE, FALSE),
                         design = c("plain", "family", "row", "entry", "entry_family"),
                         stringsAsFactors = FALSE)
    for (k in seq_len(nrow(cases))) {
        case <- cases[k, ]
        label <- paste(case, collapse = " ")
        fits <- freq_pair(fx, case$censoring, case$correction, case$design)
        a <- fits$rows
        b <- fits$expanded
        expect_equal(coef(a), coef(b), tolerance = 1e-10, label = label)
        expect_equal(vcov(a), vcov(b), tolerance = 1e-10, label = label)
        expect_equal(a$basehaz, b$basehaz, tolerance = 1e-10, label = label)
        pa <- predict(a, new, times = c(4, 10, 20))
        pb <- predict(b, new, times = c(4, 10, 20))
        for (part in c("cif", "se", "lower", "upper"))
            expect_equal(pa[[part]], pb[[part]], tolerance = 1e-10, label = paste(label, part))
    }
})

test_that("a row's influence is the sum of its copies', and the variance weighs its square by 1 / count", {
    fx <- freq_fixture()
    fits <- freq_pair(fx, "cox", TRUE, "plain")
    B <- fits$rows$beta_if
    copies <- rowsum(fits$expanded$beta_if, fx$expanded$row)
    expect_equal(unname(B[as.integer(rownames(copies)), ]), unname(copies), tolerance = 1e-10)
    expect_equal(unname(B[fx$rows$count == 0, ]), matrix(0, 2, 2))
    kept <- fx$rows$count > 0
    expect_equal(crossprod(B[kept, ], B[kept, ] / fx$rows$count[kept]), vcov(fits$rows),
                 tolerance = 1e-12)
    # the sampling reading of the same weights overstates the standard errors
    sampling <- fgweight(Surv(years, status) ~ agegrp + sex, data = fx$rows, weights = count,
                         censoring = ~ anemia)
    expect_gt(min(sampling$se / fits$rows$se), 1.5)
})

# The engine's routes that the collapsed mgus2 data are too small to take:
# the subjects that have left the risk set by series (Cox weights,
# corrected), the exact pair sums (uncorrected), and the unclustered hazard
# standard error that the running form of a clustered Kaplan-Meier fit
# forms beside the clusters' moments.  Rows of 3000 simulated subjects
# (times distinct) with counts 1 to 3 against the rows repeated.
test_that("the engine's series, exact pairs and clustered running form weigh the counts as the expanded data", {
    set.seed(11)
    n <- 3000
    Z <- cbind(rnorm(n), rbinom(n, 1, 0.5))
    Zc <- cbind(rbinom(n, 1, 0.5), runif(n, -1.7, 1.7))
    t1 <- rexp(n, 0.3 * exp(0.5 * Z[, 1] - 0.4 * Z[, 2]))
    t2 <- rexp(n, 0.3 * exp(-0.3 * Z[, 1]))
    tc <- rexp(n, 0.3 * exp(0.3 * Zc[, 1] + Zc[, 2]))
    time <- pmin(t1, t2, tc)
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    count <- sample(1:3, n, replace = TRUE)
    rows <- order(time)
    copies <- rep(rows, count[rows])
    fit <- function(r, w, ...)
        ketumo:::scalable_fit(time[r], cause[r], Z[r, ], weights = w, frequency = !is.null(w),
                              threads = 2, ...)
    for (correction in c(TRUE, FALSE))
        for (exact in c(FALSE, TRUE)) {
            label <- sprintf("correction %s, exact pairs %s", correction, exact)
            a <- fit(rows, count[rows], Zc = Zc[rows, ], cens.correction = correction,
                     exact.pairs = exact)
            b <- fit(copies, NULL, Zc = Zc[copies, ], cens.correction = correction,
                     exact.pairs = exact)
            expect_equal(a$cum_haz_se, b$cum_haz_se, tolerance = 1e-10, label = label)
            expect_equal(a$robust_var, b$robust_var, tolerance = 1e-10, label = label)
        }
    clustered <- fit(rows, count[rows], cluster = seq_len(n) %/% 2)
    expect_equal(clustered$cum_haz_se, fit(rows, count[rows])$cum_haz_se, tolerance = 1e-12)
})

test_that("zph, the scaled residuals, anova, nobs and the means are those of the expanded data", {
    fx <- freq_fixture()
    fits <- freq_pair(fx, "km_strata", TRUE, "plain")
    a <- fits$rows
    b <- fits$expanded
    for (transform in c("km", "rank", "identity")) {
        za <- zph(a, transform)
        zb <- zph(b, transform)
        expect_equal(za$table, zb$table, tolerance = 1e-10, label = transform)
        expect_equal(za$var, zb$var, tolerance = 1e-10, label = transform)
    }
    # the plot's smooth of the residuals, each taken as many times as its row's count
    za <- zph(a)
    zb <- zph(b)
    xx <- seq(min(za$x), max(za$x), length.out = 40)
    expect_equal(ketumo:::spline_smooth(za$x, za$y[, 1], xx, 4, za$var[1, 1], za$count),
                 ketumo:::spline_smooth(zb$x, zb$y[, 1], xx, 4, zb$var[1, 1]), tolerance = 1e-10)
    # each event row's residual is that of each of its copies, in time order
    sa <- residuals(a, "scaledsch")
    copies <- rep(seq_len(nrow(sa)), ketumo:::fit_moments(a)$count)
    # (the subjects differ: a row of the collapsed data stands for several)
    sb <- residuals(b, "scaledsch")
    attr(sb, "subject") <- NULL
    expect_equal(unname(sa[copies, ]), unname(sb), tolerance = 1e-10)
    expect_equal(anova(a), anova(b), tolerance = 1e-10)
    expect_identical(nobs(a), as.numeric(nrow(fx$expanded)))
    expect_equal(a$means, b$means, tolerance = 1e-14)
    new <- data.frame(agegrp = c(1, 4), sex = c("F", "M"))
    expect_equal(predict(a, new, type = "lp", se.fit = TRUE),
                 predict(b, new, type = "lp", se.fit = TRUE), tolerance = 1e-10)
    expect_equal(as.data.frame(broom::glance(a)), as.data.frame(broom::glance(b)), tolerance = 1e-10)
})

test_that("print() and summary() say frequency weights and give the subjects the rows stand for", {
    fx <- freq_fixture()
    fit <- freq_pair(fx, "km", TRUE, "plain")$rows
    n <- nrow(fx$expanded)
    shown <- paste(capture.output(print(fit)), collapse = "\n")
    expect_match(shown, sprintf("%d subjects in %d rows: %d events of interest", n, nrow(fx$rows),
                                sum(fx$expanded$status == 1)), fixed = TRUE)
    expect_match(shown, "frequency weights (0 to", fixed = TRUE)
    shown <- paste(capture.output(print(summary(fit))), collapse = "\n")
    expect_match(shown, sprintf("n = %d (in %d rows), events of interest = %d", n, nrow(fx$rows),
                                sum(fx$expanded$status == 1)), fixed = TRUE)
    expect_match(shown, "frequency weights", fixed = TRUE)
})

test_that("frequency weights that are not counts, or that cannot be fitted, are refused", {
    fx <- freq_fixture()
    d <- fx$rows
    f <- Surv(years, status) ~ agegrp + sex
    d$half <- d$count
    d$half[c(3, 9)] <- 2.5
    expect_error(fgweight(f, data = d, weights = half, weights.type = "frequency"),
                 "each weight is the number of subjects its row stands for, a whole number; 2 weights are not (the first is row 3: 2.5)",
                 fixed = TRUE)
    expect_error(fgweight(f, data = d, weights.type = "frequency"),
                 "weights.type = \"frequency\" needs 'weights'", fixed = TRUE)
    expect_error(fgweight(f, data = d, weights = count, weights.type = "counts"),
                 "'weights.type' must be \"sampling\" or \"frequency\"", fixed = TRUE)
    d$treated <- as.integer(d$sex == "M")
    ps <- glm(treated ~ agegrp, family = binomial, data = d)
    expect_error(fgweight(Surv(years, status) ~ treated, data = d, propensity = ps,
                          weights.type = "frequency"),
                 "weights of a propensity model are sampling weights", fixed = TRUE)
    expect_error(fgweight(f, data = d, weights = count, weights.type = "frequency",
                          engine = "reference"),
                 "this fit has frequency weights; use engine = \"scalable\"", fixed = TRUE)
    # the sampling reading stays the default
    expect_identical(fgweight(f, data = d, weights = count, weights.type = "sampling")[
                         c("coefficients", "var", "basehaz")],
                     fgweight(f, data = d, weights = count)[c("coefficients", "var", "basehaz")])
})

# Under the left limits the Cox-weight hazard moments add the subjects
# tied with an event time one by one, a route of their own that must
# weigh their squares as the others do.
test_that("frequency weights under the left limits give the variances of the expanded data", {
    fx <- freq_fixture()
    rows <- fx$rows
    expanded <- fx$expanded
    new <- data.frame(agegrp = c(1, 4), sex = c("F", "M"))
    for (cens in names(freq_censoring)) for (entry in c(FALSE, TRUE)) {
        f <- if (entry) Surv(entry, years, status) ~ agegrp + sex else Surv(years, status) ~ agegrp + sex
        a <- suppressMessages(fgweight(f, data = rows, weights = count, weights.type = "frequency",
                                       censoring = freq_censoring[[cens]], cens.ties = "left"))
        b <- suppressMessages(fgweight(f, data = expanded, censoring = freq_censoring[[cens]],
                                       cens.ties = "left"))
        label <- paste(cens, if (entry) "with delayed entry" else "")
        expect_equal(vcov(a), vcov(b), tolerance = 1e-10, label = label)
        expect_equal(a$basehaz$se, b$basehaz$se, tolerance = 1e-10, label = label)
        expect_equal(predict(a, new)$se, predict(b, new)$se, tolerance = 1e-10, label = label)
    }
})
