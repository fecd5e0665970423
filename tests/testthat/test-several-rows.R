# Several rows per subject, fgweight(Surv(tstart, tstop, status) ~ ..., id =):
# the split of one row per subject into rows with the same covariates
# gives the same fit; a covariate that changes matches survival::finegray()
# + coxph() on the rows; the corrected variance is the derivative in each
# subject's case weight (all its rows together); and the refusals.

# The subjects of d (columns id, start, stop, status) split at cut (one
# value per subject, NA or outside (start, stop): no split): a row up to
# the cut with status 0 and the subject's covariates, and a row from it
# with the subject's status and the covariates `later` gives (a function
# of the subjects' rows that are split), in shuffled order.
sr_split <- function(d, cut, later = identity)
{
    split <- !is.na(cut) & cut > d$start & cut < d$stop
    first <- d
    first$stop[split] <- cut[split]
    first$status[split] <- 0
    second <- later(d[split, ])
    second$start <- cut[split]
    rows <- rbind(first, second)
    rows[sample(nrow(rows)), ]
}

# mgus2 with complete censoring covariates, start 0 (entry = FALSE) or a
# late entry for about half the subjects, and case weights 1 to 3.
sr_mgus <- function(entry)
{
    set.seed(11)
    d <- fgw_mgus()
    d <- d[!is.na(d$hgb) & !is.na(d$creat), ]
    d$stop <- d$etime
    d$start <- if (entry) ifelse(runif(nrow(d)) < 0.5, floor(runif(nrow(d)) * d$etime / 2), 0) else 0
    d$w <- sample(1:3, nrow(d), TRUE)
    d
}

test_that("the rows of each subject with the same covariates give the fit of one row per subject", {
    models <- list(km = ~ 1, km_strata = ~ strata(sex), cox = ~ hgb + creat,
                   cox_strata = ~ hgb + strata(sex))
    rel <- function(a, b) max(abs(a - b)) / max(abs(b))
    for (entry in c(FALSE, TRUE)) {
        d <- sr_mgus(entry)
        # two cuts a subject: up to three rows, cut at whole months (which
        # tie with the event and censoring times)
        s <- sr_split(d, round(d$start + runif(nrow(d)) * (d$stop - d$start)))
        s <- sr_split(s, round(s$start + runif(nrow(s)) * (s$stop - s$start)))
        expect_gt(nrow(s), 1.8 * nrow(d))
        for (m in names(models)) for (weighted in c(FALSE, TRUE)) {
            # (both tie rules: a row's end ties with the next row's start
            # and with events and censorings of other subjects)
            ties <- if (weighted) "left" else "right"
            lab <- sprintf("%s, entry %s, weights %s", m, entry, weighted)
            a <- suppressMessages(fgweight(Surv(start, stop, status) ~ age + sex, data = d,
                                           censoring = models[[m]], weights = if (weighted) w,
                                           cens.ties = ties))
            b <- suppressMessages(fgweight(Surv(start, stop, status) ~ age + sex, data = s,
                                           censoring = models[[m]], weights = if (weighted) w,
                                           id = id, cens.ties = ties))
            expect_lt(rel(coef(b), coef(a)), 1e-12, label = paste(lab, "coef"))
            expect_lt(rel(vcov(b), vcov(a)), 1e-12, label = paste(lab, "vcov"))
            expect_lt(rel(b$basehaz$hazard, a$basehaz$hazard), 1e-12, label = paste(lab, "hazard"))
            expect_lt(rel(b$basehaz$se, a$basehaz$se), 1e-12, label = paste(lab, "hazard se"))
            nd <- data.frame(age = c(60, 80), sex = c("F", "M"))
            pa <- predict(a, nd, times = c(60, 120, 240))
            pb <- predict(b, nd, times = c(60, 120, 240))
            expect_lt(rel(pb$se, pa$se), 1e-12, label = paste(lab, "predict se"))
            expect_identical(b$counts, a$counts)
            expect_identical(nobs(b), nobs(a))
        }
    }
    expect_output(print(b), sprintf("^.*\n1349 subjects in %d rows: 112 events of interest, 844 competing events, 393 censored\n", nrow(s)))
    expect_output(print(b), "Standard errors: robust sandwich variance, the rows' influence summed within each subject, with the correction")
    expect_output(print(summary(b)), sprintf("n = 1349 \\(in %d rows\\)", nrow(s)))
})

test_that("a covariate that changes agrees with finegray() and coxph() on the rows", {
    # mgus2 with the current age over 75 as a covariate that changes during
    # follow-up (the subjects who pass 75 get a second row from then on),
    # times made distinct so that the censoring curves of the two agree
    # (finegray() takes neither tie rule); Kaplan-Meier weights, no
    # correction: coxph's robust se with cluster = id.  Measured 1e-13.
    d <- fgw_mgus(distinct = TRUE)
    d$start <- 0
    d$stop <- d$etime
    d$old <- as.numeric(d$age >= 75)
    set.seed(2)
    s <- sr_split(d, (75 - d$age) * 12, function(r) transform(r, old = 1))
    expect_gt(nrow(s), nrow(d) + 200)
    fit <- fgweight(Surv(start, stop, status) ~ old + sex + age, data = s, id = id,
                    cens.correction = FALSE)
    s$ev <- factor(s$status, 0:2)
    Surv <- survival::Surv
    fg <- survival::finegray(Surv(start, stop, ev) ~ ., data = s, id = id, etype = "1")
    peer <- survival::coxph(Surv(fgstart, fgstop, fgstatus) ~ old + sex + age, data = fg,
                            weights = fgwt, cluster = id, ties = "breslow",
                            control = survival::coxph.control(eps = 1e-11, timefix = FALSE))
    expect_equal(coef(fit), coef(peer), tolerance = 1e-8)
    expect_equal(fit$se, sqrt(diag(vcov(peer))), tolerance = 1e-8)
    # the fit of one row per subject at the age at diagnosis differs
    base <- fgweight(Surv(etime, status) ~ old + sex + age, data = d, cens.correction = FALSE)
    expect_gt(abs(coef(base)[["old"]] - coef(fit)[["old"]]), 0.05)

    # a censoring Cox model on the rows in counting-process form: its
    # coefficient is coxph's of the censorings (the last rows' status 0)
    d$hgb_low <- as.numeric(d$hgb < 12)
    d <- d[!is.na(d$hgb), ]
    s <- sr_split(d, (75 - d$age) * 12, function(r) transform(r, old = 1, hgb_low = 1 - hgb_low))
    s <- s[order(s$id, s$start), ]
    fit <- fgweight(Surv(start, stop, status) ~ old + sex, data = s, id = id,
                    censoring = ~ hgb_low + old)
    last <- !duplicated(s$id, fromLast = TRUE)
    cens <- survival::coxph(Surv(start, stop, last & status == 0) ~ hgb_low + old, data = s,
                            ties = "breslow",
                            control = survival::coxph.control(eps = 1e-11, timefix = FALSE))
    expect_equal(unname(fit$censoring$coefficients[, "coef"]), unname(coef(cens)), tolerance = 1e-8)
})

test_that("the corrected variance of several rows is the derivative in each subject's case weight", {
    # nd_simulate's subjects split at a random grid time, x1 (regression)
    # and w (censoring model) changing at the split; with and without
    # delayed entry.  The rows are nd_influence()'s rows (status -1 on the
    # first of a split subject, the second no entry), each subject's rows
    # perturbed together.  Kaplan-Meier models against the Nelson-Aalen
    # form of the derivative, Cox models against the refit, as for one row
    # per subject (test-numderiv.R); measured 1e-10.
    set.seed(4)
    d <- nd_simulate(150, 3)
    d$id <- seq_len(nrow(d))
    d$stop <- d$time
    for (entry in c(FALSE, TRUE)) {
        d$start <- if (entry) pmax(0, round(d$time - round(runif(nrow(d), 0.3, 4), 1), 1)) else 0
        cut <- round(d$start + runif(nrow(d)) * (d$stop - d$start), 1)
        s <- sr_split(d, cut, function(r) transform(r, x1 = x1 + 1, w = -w))
        s <- s[order(s$stop, s$id), ]
        followed <- ave(s$start, s$id, FUN = function(v) v < max(v)) == 1
        status <- ifelse(followed, -1L, s$status)
        enters <- ave(s$start, s$id, FUN = function(v) v == min(v)) == 1
        expect_gt(sum(followed), 60)
        models <- list(km = list(~ 1, NULL, NULL), km_strata = list(~ strata(g), NULL, s$g),
                       cox = list(~ w + x1, cbind(s$w, s$x1), NULL),
                       cox_strata = list(~ w + strata(g), cbind(s$w), s$g))
        for (m in names(models)) {
            lab <- sprintf("%s, entry %s", m, entry)
            mod <- models[[m]]
            infl <- nd_influence(s$stop, status, cbind(s$x1, s$x2), mod[[2]], mod[[3]],
                                 if (is.null(mod[[2]])) "nelson-aalen" else "refit",
                                 entry = s$start, id = s$id, enters = enters)
            fit <- fgweight(Surv(start, stop, status) ~ x1 + x2, data = s, id = id,
                            censoring = mod[[1]])
            expect_lt(nd_rel(coef(fit), infl$beta), 1e-10, label = paste(lab, "beta"))
            expect_lt(nd_rel_var(vcov(fit), crossprod(infl$beta_if)), 1e-6,
                      label = paste(lab, "variance"))
            if (!entry)
                expect_lt(nd_rel(fit$basehaz$se, sqrt(colSums(infl$hazard_if^2))), 1e-6,
                          label = paste(lab, "hazard se"))
        }
    }
})

test_that("rows that do not make a subject's follow-up are refused, naming the subject", {
    d <- data.frame(id = c(1, 1, 2, 2, 3, 3, 4), start = c(0, 2, 0, 3, 0, 1, 0),
                    stop = c(2, 5, 3, 6, 1, 4, 2), status = c(0, 1, 0, 2, 0, 0, 1),
                    x = c(0.5, 0.7, -1, 0.2, 1.4, 1.1, -0.3), w = 1, cl = c(1, 1, 2, 2, 3, 3, 4),
                    g = c(1, 1, 2, 2, 1, 1, 2))
    change <- function(col, row, value) { d[[col]][row] <- value; d }
    cases <- list(
        list(change("start", 2, 2.5), "^the rows of subject 1 \\(id\\) must abut, each ending where the next begins: they leave a gap from 2 to 2.5$"),
        list(change("start", 4, 2), "^the rows of subject 2 \\(id\\) must abut, each ending where the next begins: they overlap, a row ending at 3 after the next begins at 2$"),
        list(change("status", 3, 2), "^subject 2 \\(id\\) has an event \\(cause 2\\) in a row that another of its rows follows: a subject's status is that of its last row, the earlier rows must be censored$"),
        list(change("w", 6, 2), "^the case weight of subject 3 \\(id\\) changes between its rows \\(1, then 2\\): a subject has one$"),
        list(change("cl", 2, 5), "^the cluster of subject 1 \\(id\\) changes between its rows \\(1, then 5\\): a subject has one$"),
        list(change("g", 2, 2), "^the censoring stratum of subject 1 \\(id\\) changes between its rows \\(g=1, then g=2\\): a subject has one$"))
    for (k in cases)
        expect_error(fgweight(Surv(start, stop, status) ~ x, data = k[[1]], id = id, weights = w,
                              cluster = cl, censoring = ~ strata(g)), k[[2]])
    # rows in any order: sorted within id
    expect_equal(coef(fgweight(Surv(start, stop, status) ~ x, data = d[c(7, 2, 5, 4, 1, 6, 3), ],
                               id = id, variance = FALSE)),
                 coef(fgweight(Surv(start, stop, status) ~ x, data = d, id = id, variance = FALSE)))
    expect_error(fgweight(Surv(start, stop, status) ~ x, data = d, id = id, engine = "reference"),
                 "^the reference engine fits unweighted right-censored data of independent subjects only, and this fit has delayed entry and subjects given by id; use engine = \"scalable\"$")
    expect_error(fgweight(Surv(stop, status) ~ x, data = d, id = id),
                 "^several rows per subject \\(id\\) need the counting-process form Surv\\(tstart, tstop, status\\): each row covers \\(tstart, tstop\\] of its subject's follow-up$")
    expect_error(fgweight(Surv(start, stop, status) ~ x, data = d[1:2, ], id = id),
                 "^fgweight\\(\\) needs at least two subjects; the data have 1 \\(id\\), in 2 rows$")
    # one row for each id: the fit without id
    one <- d[!duplicated(d$id, fromLast = TRUE), ]
    expect_identical(fgweight(Surv(start, stop, status) ~ x, data = one, id = id)[c("coefficients", "var", "basehaz", "subjects")],
                     fgweight(Surv(start, stop, status) ~ x, data = one)[c("coefficients", "var", "basehaz", "subjects")])
    expect_error(fgweight(Surv(start, stop, status) ~ x, data = d, id = id, weights = w,
                          weights.type = "frequency"),
                 "^weights.type = \"frequency\" does not go with 'id': a row of several rows per subject is part of one subject's follow-up, not a count of subjects$")
})

test_that("rows that abut without id are fitted as subjects of their own with a message that points to id", {
    s <- edge_split()
    expect_warning(fgweight(Surv(start, etime, status) ~ age + sex, data = s),
                   "stops \\(the first, row [0-9]+, at 60, where row [0-9]+ stops\\): the data look like several rows per subject \\(counting-process data\\)\\. fgweight\\(\\) fits each row as a separate subject with delayed entry, so that a subject's later rows count as other subjects entering late and its split points as censorings, which biases the censoring weights and the coefficients; give the subject of each row as 'id' \\(fgweight\\(Surv\\(tstart, tstop, status\\) ~ \\.\\.\\., id = subject\\)\\) to join a subject's rows$")
    expect_silent(fit <- fgweight(Surv(start, etime, status) ~ age + sex, data = s, id = rid))
    expect_equal(coef(fit), coef(fgweight(Surv(etime, status) ~ age + sex, data = fgw_mgus())),
                 tolerance = 1e-12)
})

test_that("the methods of a fit of split rows with the same covariates give those of one row per subject", {
    # corrected variance, Cox censoring model, delayed entry
    d <- sr_mgus(TRUE)
    s <- sr_split(d, round(d$start + runif(nrow(d)) * (d$stop - d$start)))
    a <- suppressMessages(fgweight(Surv(start, stop, status) ~ age + sex, data = d,
                                   censoring = ~ hgb + creat))
    b <- suppressMessages(fgweight(Surv(start, stop, status) ~ age + sex, data = s,
                                   censoring = ~ hgb + creat, id = id))
    rel <- function(x, y) max(abs(x - y)) / max(abs(y))
    # the influence types: by default the sums of each subject's rows,
    # named by id; the rows' parts with collapse = FALSE
    for (type in c("dfbeta", "score", "dfbetas")) {
        ra <- residuals(a, type = type)
        rb <- residuals(b, type = type)
        expect_identical(nrow(rb), nrow(d), label = type)
        expect_lt(rel(rb[as.character(d$id), ], ra[rownames(d), ]), 1e-10, label = type)
    }
    expect_identical(nrow(residuals(b, type = "dfbeta", collapse = FALSE)), nrow(s))
    expect_lt(rel(crossprod(residuals(b, type = "dfbeta")), vcov(b)), 1e-12)
    sa <- residuals(a, type = "scaledsch")
    sb <- residuals(b, type = "scaledsch")
    expect_lt(rel(sb[order(rownames(sb), sb[, 1L]), ], sa[order(rownames(sa), sa[, 1L]), ]), 1e-10)
    for (tr in c("km", "rank", "identity"))
        expect_lt(rel(zph(b, transform = tr)$table, zph(a, transform = tr)$table), 1e-10, label = tr)
    expect_lt(rel(anova(b)[, "Chisq"], anova(a)[, "Chisq"]), 1e-10)
    if (requireNamespace("broom", quietly = TRUE)) {
        expect_lt(rel(broom::tidy(b)$std.error, broom::tidy(a)$std.error), 1e-12)
        expect_identical(broom::glance(b)$nobs, broom::glance(a)$nobs)
    }
    if (requireNamespace("riskRegression", quietly = TRUE)) {
        nd <- data.frame(age = c(55, 70, 85), sex = c("F", "M", "F"))
        expect_lt(rel(riskRegression::predictRisk(b, nd, times = c(60, 180)),
                      riskRegression::predictRisk(a, nd, times = c(60, 180))), 1e-12)
    }
    # clusters of whole subjects (families of three): the clustered fit
    d$family <- d$id %/% 3
    s$family <- s$id %/% 3
    a <- suppressMessages(fgweight(Surv(start, stop, status) ~ age + sex, data = d,
                                   censoring = ~ hgb + creat, cluster = family))
    b <- suppressMessages(fgweight(Surv(start, stop, status) ~ age + sex, data = s,
                                   censoring = ~ hgb + creat, id = id, cluster = family))
    expect_lt(rel(vcov(b), vcov(a)), 1e-12)
    expect_lt(rel(b$basehaz$se, a$basehaz$se), 1e-12)
    expect_identical(b$n_clusters, a$n_clusters)
    # the covariates' means, at which predict() without newdata is, are
    # over the rows, as coxph's
    expect_equal(b$means, colMeans(model.matrix(~ age + sex, s))[-1L])
})
