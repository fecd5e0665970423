# Case weights, clusters and delayed entry through fgweight(): the
# errors, the refusal of the reference engine, the clustered variance
# against its definition and against survival's coxph, and what print()
# and summary() say.

# Twelve subjects: events of interest in rows 1, 4, 7, 10, censorings in
# rows 2, 6, 9, competing events in rows 3, 5, 8, 11, 12.
designs_small <- function()
    data.frame(time = c(2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37),
               status = c(1, 0, 2, 1, 2, 0, 1, 2, 0, 1, 2, 2),
               x = c(0.5, -1, 0.3, 1.2, -0.4, 0, 0.8, -0.7, 0.1, 1.5, -1.1, 0.2),
               h = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8), id = rep(1:6, 2),
               w = c(1, 2, 1, 3, 1, 1, 2, 1, 1, 2, 1, 1))

# mgus2 with distinct times, the rows complete in age and hgb, and
# families of 1, 2, 3 and 4 subjects in turn.
designs_mgus <- function()
{
    d <- fgw_mgus(distinct = TRUE)
    d <- d[!is.na(d$hgb), ]
    n <- nrow(d)
    d$fam <- rep(seq_len(n), rep_len(1:4, n))[seq_len(n)]
    d
}

test_that("bad weights, clusters and entry times get their own errors", {
    d <- designs_small()
    d$chr <- letters[1:12]
    d$neg <- ifelse(seq_len(12) == 4, -0.5, 1)
    d$inf <- ifelse(seq_len(12) == 5, Inf, 1)
    d$zero <- 0
    d$no_events <- ifelse(d$status == 1, 0, 1)
    d$late <- 0
    d$late[c(3, 8)] <- c(5, 20)
    d$entry_na <- replace(d$late, 2, NA)
    d$cl_na <- replace(d$id, 2, NA)
    f <- Surv(time, status) ~ x
    cases <- list(
        list("character weights", list(weights = quote(chr)), "^'weights' must be a numeric vector$"),
        list("a negative weight", list(weights = quote(neg)), "^'weights' is negative in row 4 \\(-0.5\\)$"),
        list("an infinite weight", list(weights = quote(inf)), "^'weights' is not finite in row 5 \\(Inf\\)$"),
        list("NA weight kept by na.pass", list(weights = quote(replace(w, 3, NA)), na.action = na.pass),
             "^'weights' is not finite in row 3 \\(NA\\)$"),
        list("weights of the wrong length", list(weights = 1:3),
             "^'weights' has 3 values for the 12 rows of the data$"),
        list("clusters of the wrong length", list(cluster = 1),
             "^'cluster' has 1 value for the 12 rows of the data$"),
        list("all weights zero", list(weights = quote(zero)),
             "^every case weight is zero: there is nothing to fit$"),
        list("events of interest all of weight zero", list(weights = quote(no_events)),
             "^every event of the cause of interest \\(1\\) has weight zero$"),
        list("clusters given twice", list(formula = Surv(time, status) ~ x + cluster(id), cluster = quote(id)),
             "^the clusters are given twice, by the 'cluster' argument and by cluster\\(id\\) in the formula$"),
        list("two cluster() terms", list(formula = Surv(time, status) ~ x + cluster(id) + cluster(h)),
             "^the formula has 2 cluster\\(\\) terms \\(cluster\\(id\\), cluster\\(h\\)\\); give one$"),
        list("cluster() in an interaction", list(formula = Surv(time, status) ~ x * cluster(id)),
             "^cluster\\(id\\) cannot be part of an interaction$"),
        list("cluster() the only term", list(formula = Surv(time, status) ~ cluster(id)),
             "^the model needs at least one covariate$"),
        list("NA cluster kept by na.pass", list(cluster = quote(cl_na), na.action = na.pass),
             "^the cluster is missing \\(NA\\) in row 2$"),
        list("entry at the exit time", list(formula = Surv(late, time, status) ~ x),
             "^the entry time is not before the exit time in 2 rows \\(the first is row 3: entry 5, exit 5\\); a subject is at risk on \\(entry, exit\\]$"),
        list("NA entry kept by na.pass", list(formula = Surv(entry_na, time, status) ~ x, na.action = na.pass),
             "^entry time in row 2 is not finite \\(NA\\)$"),
        list("character entry times", list(formula = Surv(as.character(late), time, status) ~ x),
             "^the entry and exit times in Surv\\(entry, exit, status\\) must be numeric$"),
        list("entry times of another length", list(formula = Surv(late[1:3], time, status) ~ x),
             "^entry, exit and status in Surv\\(entry, exit, status\\) differ in length$"))
    for (cs in cases) {
        args <- list(formula = f, data = d)
        args[names(cs[[2]])] <- cs[[2]]
        expect_error(do.call(fgweight, args), cs[[3]], label = cs[[1]])
    }
})

test_that("the reference engine refuses weights, clusters and delayed entry; auto fits them", {
    d <- designs_small()
    d$start <- 0.5
    why <- "^the reference engine fits unweighted right-censored data of independent subjects only, and this fit has %s; use engine = \"scalable\"$"
    cases <- list(
        list(list(weights = quote(w)), "case weights"),
        list(list(cluster = quote(id)), "clusters"),
        list(list(formula = Surv(time, status) ~ x + cluster(id)), "clusters"),
        list(list(formula = Surv(start, time, status) ~ x), "delayed entry"),
        list(list(weights = quote(w), cluster = quote(id)), "case weights and clusters"))
    for (cs in cases) {
        args <- list(formula = Surv(time, status) ~ x, data = d, engine = "reference")
        args[names(cs[[1]])] <- cs[[1]]
        expect_error(do.call(fgweight, args), sprintf(why, cs[[2]]), label = cs[[2]])
    }
    auto <- with_few_clusters(fgweight(Surv(time, status) ~ x, data = d, cluster = id, engine = "auto"))
    expect_identical(auto$engine, "scalable")
})

test_that("clusters of one subject each give the unclustered fit exactly", {
    d <- designs_small()
    d$one <- rev(seq_len(12))
    for (cens in list(~ 1, ~ h)) {
        plain <- fgweight(Surv(time, status) ~ x, data = d, censoring = cens)
        each <- with_few_clusters(fgweight(Surv(time, status) ~ x, data = d, censoring = cens, cluster = one))
        expect_identical(vcov(each), vcov(plain))
        expect_identical(each$se, plain$se)
        expect_identical(each$basehaz, plain$basehaz)
        nd <- data.frame(x = c(-1, 0.5))
        expect_identical(predict(each, nd)$se, predict(plain, nd)$se)
        expect_identical(each$n_clusters, 12L)
    }
})

test_that("the clustered variance is the cross product of the cluster sums of the influence", {
    d <- designs_small()
    d$x[12] <- NA
    d$id[5] <- NA
    arg <- with_few_clusters(fgweight(Surv(time, status) ~ x, data = d, cluster = id, censoring = ~ h))
    term <- with_few_clusters(fgweight(Surv(time, status) ~ x + cluster(id), data = d, censoring = ~ h))
    expect_identical(vcov(term), vcov(arg))
    expect_identical(coef(term), coef(arg))
    # rows 5 and 12 dropped by na.omit, for the cluster and for x alike
    rest <- fgweight(Surv(time, status) ~ x, data = d[-c(5, 12), ], censoring = ~ h)
    expect_identical(coef(arg), coef(rest))
    expect_identical(arg$beta_if, rest$beta_if)
    expect_identical(arg$n_clusters, 6L)
    kept <- d$id[-c(5, 12)]
    S <- rowsum(rest$beta_if, kept)
    expect_equal(unname(vcov(arg)), unname(crossprod(S)), tolerance = 1e-14)
    expect_false(isTRUE(all.equal(vcov(arg), vcov(rest))))
    # na.exclude keeps a row of NA for the dropped subjects
    ex <- with_few_clusters(fgweight(Surv(time, status) ~ x, data = d, cluster = id,
                                     censoring = ~ h, na.action = na.exclude))
    expect_identical(ex$cluster, replace(d$id, 12, NA))
    expect_identical(vcov(ex), vcov(arg))
})

test_that("the hazard and prediction standard errors of a clustered fit come from the cluster sums", {
    d <- designs_mgus()
    fit <- fgweight(Surv(etime, status) ~ age + hgb, data = d, cluster = fam)
    ne <- nrow(fit$basehaz)
    H <- ketumo:::hazard_influence(fit, seq_len(ne))
    expect_equal(fit$basehaz$se, sqrt(colSums(rowsum(H, d$fam)^2)), tolerance = 1e-12)
    # the delta-method influence of F(t | x) = 1 - exp(-L0(t) r), r = exp(x'beta)
    nd <- data.frame(age = c(60, 80), hgb = c(10, 14))
    times <- c(60, 200, 400)
    pr <- predict(fit, nd, times = times)
    e <- findInterval(times, fit$basehaz$time)
    L0 <- fit$basehaz$hazard[e]
    He <- H[, e]
    for (j in 1:2) {
        x <- c(nd$age[j], nd$hgb[j])
        r <- exp(sum(x * coef(fit)))
        IF <- sweep(He + outer(drop(fit$beta_if %*% x), L0), 2, exp(-L0 * r) * r, "*")
        expect_equal(unname(pr$se[, j]), sqrt(colSums(rowsum(IF, d$fam)^2)), tolerance = 1e-10)
    }
    plain <- fgweight(Surv(etime, status) ~ age + hgb, data = d)
    expect_equal(coef(fit), coef(plain))
    expect_equal(fit$basehaz$hazard, plain$basehaz$hazard)
})

test_that("the uncorrected clustered variance agrees with coxph on finegray's data", {
    d <- designs_mgus()
    fit <- fgweight(Surv(etime, status) ~ age + hgb, data = d, cluster = fam,
                    cens.correction = FALSE)
    d$st <- factor(d$status, 0:2, c("censor", "pcm", "death"))
    fg <- survival::finegray(surv_formula("Surv(etime, st) ~ age + hgb + fam"), data = d,
                             etype = "pcm", timefix = FALSE)
    peer <- survival::coxph(surv_formula("Surv(fgstart, fgstop, fgstatus) ~ age + hgb"),
                            data = fg, weights = fgwt, cluster = fam, ties = "breslow",
                            control = survival::coxph.control(timefix = FALSE, eps = 1e-12,
                                                              toler.chol = 1e-15))
    expect_rel(coef(fit), coef(peer), 1e-8, "coefficients")
    expect_rel(vcov(fit), vcov(peer), 1e-6, "clustered variance")
    expect_identical(fit$n_clusters, length(unique(d$fam)))
})

test_that("integer weights give the fit of the repeated rows, clustered by the original row", {
    d <- designs_small()
    d$row <- seq_len(12)
    long <- d[rep(d$row, d$w), ]
    nd <- data.frame(x = c(-1, 0.5))
    for (cens in list(~ 1, ~ h, ~ strata(id > 3), ~ h + strata(id > 3))) {
        weighted <- fgweight(Surv(time, status) ~ x, data = d, weights = w, censoring = cens)
        repeated <- with_few_clusters(fgweight(Surv(time, status) ~ x, data = long, cluster = row,
                                                censoring = cens))
        label <- deparse(cens)
        expect_equal(coef(weighted), coef(repeated), tolerance = 1e-12, label = label)
        expect_equal(vcov(weighted), vcov(repeated), tolerance = 1e-12, label = label)
        expect_equal(weighted$basehaz, repeated$basehaz, tolerance = 1e-12, label = label)
        pw <- predict(weighted, nd)
        pr <- predict(repeated, nd)
        expect_equal(pw$cif, pr$cif, tolerance = 1e-12, label = label)
        expect_equal(pw$se, pr$se, tolerance = 1e-12, label = label)
    }
})

test_that("a weight of zero removes the subject; a missing weight follows na.action", {
    d <- designs_small()
    d$w0 <- replace(d$w, c(3, 9), 0)
    zero <- fgweight(Surv(time, status) ~ x, data = d, weights = w0, censoring = ~ h)
    rest <- fgweight(Surv(time, status) ~ x, data = d[-c(3, 9), ], weights = w, censoring = ~ h)
    expect_equal(coef(zero), coef(rest), tolerance = 1e-12)
    expect_equal(vcov(zero), vcov(rest), tolerance = 1e-12)
    expect_equal(zero$basehaz, rest$basehaz, tolerance = 1e-12)
    expect_identical(unname(zero$beta_if[c(3, 9), ]), c(0, 0))
    d$wna <- replace(d$w, 3, NA)
    ex <- fgweight(Surv(time, status) ~ x, data = d, weights = wna, na.action = na.exclude)
    rest <- fgweight(Surv(time, status) ~ x, data = d[-3, ], weights = w)
    expect_identical(coef(ex), coef(rest))
    expect_identical(ex$weights, d$wna)
    expect_identical(ex$n, 11L)
})

test_that("entry at time 0 gives the right-censored fit; missing entry times follow na.action", {
    d <- designs_small()
    d$start <- 0
    for (cens in list(~ 1, ~ h, ~ strata(id > 3), ~ h + strata(id > 3))) {
        plain <- fgweight(Surv(time, status) ~ x, data = d, censoring = cens)
        entered <- fgweight(Surv(start, time, status) ~ x, data = d, censoring = cens)
        label <- deparse(cens)
        expect_equal(coef(entered), coef(plain), tolerance = 1e-12, label = label)
        expect_equal(vcov(entered), vcov(plain), tolerance = 1e-12, label = label)
        expect_equal(entered$basehaz, plain$basehaz, tolerance = 1e-12, label = label)
    }
    d$late <- c(0, 0, 1, 0, 0, 6, 0, 3, 0, 0, 20, 0)
    d$late_na <- replace(d$late, 4, NA)
    ex <- fgweight(Surv(late_na, time, status) ~ x, data = d, na.action = na.exclude)
    rest <- fgweight(Surv(late, time, status) ~ x, data = d[-4, ])
    expect_identical(coef(ex), coef(rest))
    expect_identical(ex$entry, d$late_na)
})

test_that("without competing events, delayed entry gives coxph's counting-process fit", {
    # Only the competing-event subjects carry censoring or entry weights,
    # so with none the fit is the Breslow Cox fit on the delayed risk sets
    # and its robust variance, with or without the censoring correction.
    # mgus2 on the age scale (years), with its tied ages.
    d <- fgw_mgus()
    d <- d[!is.na(d$hgb), ]
    d$exit <- d$age + d$etime / 12
    d$pcm <- as.numeric(d$status == 1)
    peer <- survival::coxph(surv_formula("Surv(age, exit, pcm) ~ sex + hgb"), data = d,
                            ties = "breslow", cluster = id,
                            control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-15))
    for (corr in c(TRUE, FALSE)) {
        fit <- fgweight(Surv(age, exit, pcm) ~ sex + hgb, data = d, cens.correction = corr)
        expect_rel(coef(fit), coef(peer), 1e-9, "coefficients")
        expect_rel(vcov(fit), vcov(peer), 1e-7, "robust variance")
    }
})

test_that("print() and summary() name the clustered variance", {
    d <- designs_small()
    fit <- with_few_clusters(fgweight(Surv(time, status) ~ x, data = d, cluster = id))
    printed <- capture.output(print(fit))
    expect_true("Standard errors: clustered robust variance, 6 clusters, with the correction for the estimated Kaplan-Meier censoring distribution" %in% printed)
    expect_false(any(grepl("^Design:", printed)))
    summed <- capture.output(print(summary(fit)))
    expect_true("Variance: clustered robust variance, 6 clusters, with the correction for the estimated Kaplan-Meier censoring distribution" %in% summed)

    wfit <- fgweight(Surv(time, status) ~ x, data = d, weights = w / 2)
    expect_true("Design: case weights (range 0.5 to 1.5, sum 8.5)" %in% capture.output(print(wfit)))
    expect_true("  case weights (range 0.5 to 1.5, sum 8.5)" %in% capture.output(print(summary(wfit))))

    d$late <- c(0, 0, 1, 0, 0, 6, 0, 3, 0, 0, 20, 0)
    efit <- fgweight(Surv(late, time, status) ~ x, data = d)
    printed <- capture.output(print(efit))
    expect_true("Design: delayed entry (4 of 12 subjects enter after time 0, 3 after the earliest exit)" %in% printed)
    expect_true("Standard errors: robust sandwich variance, with the correction for the estimated Kaplan-Meier censoring distribution and for the estimated entry distribution (which enters the standard errors of the baseline hazard and of predictions only through the coefficients)" %in% printed)
})

test_that("a competing event before an entry time that empties the risk set of earlier entrants is named in a warning", {
    # Just after time 2 every subject under observation entered at 2, so the
    # reverse-time product-limit of the entry times is 0 below 2: the weight
    # of the competing event at 1 has no value in the later risk sets.
    d <- data.frame(entry = c(0, 0, 2, 2, 2, 2), exit = c(1, 1.5, 3, 4, 5, 6),
                    status = c(2, 1, 1, 0, 1, 2), x = c(0, 1, 0, 1, 1, 0))
    expect_warning(fgweight(Surv(entry, exit, status) ~ x, data = d),
                   "the estimated entry distribution is 0 at the time of 1 competing event: in the censoring stratum, everybody under observation just after a later entry time entered at that time, so the weight of this subject in later risk sets is undefined and it is left out of them",
                   fixed = TRUE)
    d$entry[3:6] <- 0.5
    expect_no_warning(fgweight(Surv(entry, exit, status) ~ x, data = d))
})
