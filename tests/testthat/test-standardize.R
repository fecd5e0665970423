# standardize(): the standardised cumulative incidence under each level of
# an exposure and the contrasts between levels, their influence against
# the numerical derivative of the whole estimator in each subject's case
# weight (helper-numderiv.R), the incidence against the mean of predict()
# over the data with the exposure set and against riskRegression's FGR,
# designs that must reproduce other designs, and the refusals.

# The whole estimator under case weights cw: the Fine-Gray fit of the
# helper with censoring survival G, and from it, for each level a (in
# order) and time, sum_i cw_i F(t | x1_i, a) / sum_i cw_i in the model
# x1 * x2 (the exposure x2 set to a, so that its interaction is rebuilt).
sd_estimate <- function(data, cw, G, beta, levels, times, event_time)
{
    fit <- nd_fine_gray(data, cw, G, beta)
    L0 <- c(0, fit$hazard)[findInterval(times, event_time) + 1L]
    x1 <- data$Z[, 1L]
    unlist(lapply(levels, function(a) {
        r <- exp(drop(cbind(x1, a, x1 * a) %*% fit$beta))
        colSums(cw * (1 - exp(-outer(r, L0)))) / sum(cw)
    }))
}

# Each subject's influence on the standardised incidences (n x
# length(levels) * length(times), level-major), by central differences of
# step h in its case weight.  censoring, truncation: as nd_influence();
# weights: base case weights; other arguments as nd_data().
sd_influence <- function(dat, levels, times, Zc = NULL, strata = NULL,
                         censoring = c("refit", "fixed", "nelson-aalen"), weights = NULL,
                         entry = NULL, truncation = c("refit", "fixed"), h = 1e-5)
{
    censoring <- match.arg(censoring)
    truncation <- match.arg(truncation)
    Z <- cbind(dat$x1, dat$x2, dat$x1 * dat$x2)
    data <- nd_data(dat$time, dat$status, Z, Zc, strata, entry)
    base <- if (is.null(weights)) rep(1, data$n) else weights
    if (!is.null(entry)) data$trunc <- nd_truncation(data, base)
    cens1 <- nd_censoring(data, base, numeric(ncol(data$Zc)))
    beta1 <- nd_fine_gray(data, base, cens1$G, numeric(3))$beta
    event_time <- data$ut[data$event_cols]
    estimate <- function(cw) {
        G <- switch(censoring, fixed = cens1$G,
                    refit = nd_censoring(data, cw, cens1$gamma)$G,
                    `nelson-aalen` = nd_censoring(data, cw, cens1$gamma, along = cens1)$G)
        if (!is.null(entry) && truncation == "refit") data$trunc <- nd_truncation(data, cw)
        sd_estimate(data, cw, G, beta1, levels, times, event_time)
    }
    IF <- t(vapply(seq_len(data$n), function(i) {
        up <- down <- base
        up[i] <- base[i] * (1 + h)
        down[i] <- base[i] * (1 - h)
        (estimate(up) - estimate(down)) / (2 * h)
    }, numeric(length(levels) * length(times))))
    list(estimate = estimate(base), influence = IF)
}

sd_dat <- local({
    d <- nd_simulate(120, 7)
    set.seed(9)
    e <- round(pmax(d$time - round(stats::runif(nrow(d), 0.1, 3), 1), -0.5), 1)
    d$entry <- ifelse(e >= d$time, round(d$time - 0.1, 1), e)
    d$cw <- round(stats::runif(nrow(d), 0.3, 2.5), 2)
    d
})

test_that("the influence of the standardised incidence and of the difference is the derivative of the whole estimator", {
    # Kaplan-Meier censoring against the Nelson-Aalen form of its
    # derivative (the engine's linearisation, test-numderiv.R), Cox
    # censoring against the refitted model, both with the censoring
    # correction, unweighted and with case weights; delayed entry with
    # the censoring and the entry distribution held (the hazard's
    # influence takes in the estimated entry distribution through the
    # coefficients only, test-scalable-designs.R).  Measured: 2.4e-10 of the
    # largest entry or less.
    times <- c(1, 2.5, 4)
    cases <- list(
        list(label = "KM", censoring = ~ 1, form = "nelson-aalen", Zc = NULL,
             corr = TRUE, weighted = FALSE, entry = FALSE),
        list(label = "Cox, weights", censoring = ~ w + x1, form = "refit",
             Zc = cbind(sd_dat$w, sd_dat$x1), corr = TRUE, weighted = TRUE, entry = FALSE),
        list(label = "KM, entry", censoring = ~ 1, form = "fixed", Zc = NULL,
             corr = FALSE, weighted = FALSE, entry = TRUE),
        list(label = "Cox, entry, weights", censoring = ~ w + x1, form = "fixed",
             Zc = cbind(sd_dat$w, sd_dat$x1), corr = FALSE, weighted = TRUE, entry = TRUE))
    for (cs in cases) {
        w <- if (cs$weighted) sd_dat$cw
        entry <- if (cs$entry) sd_dat$entry
        nd <- sd_influence(sd_dat, c(0, 1), times, cs$Zc, censoring = cs$form, weights = w,
                           entry = entry, truncation = "fixed")
        args <- list(if (cs$entry) Surv(entry, time, status) ~ x1 * x2
                     else Surv(time, status) ~ x1 * x2,
                     data = sd_dat, censoring = cs$censoring, cens.correction = cs$corr)
        if (cs$weighted) args$weights <- quote(cw)
        fit <- do.call(fgweight, args)
        s <- standardize(fit, "x2", times, influence = TRUE)
        IF <- cbind(s$influence[["0"]], s$influence[["1"]])
        scale <- max(abs(nd$influence))
        expect_lt(max(abs(s$cif$cif - nd$estimate)), 1e-10, label = paste(cs$label, "estimate"))
        expect_lt(max(abs(IF - nd$influence)) / scale, 1e-6, label = paste(cs$label, "influence"))
        expect_lt(nd_rel(s$cif$se, sqrt(colSums(nd$influence^2))), 1e-6,
                  label = paste(cs$label, "se"))
        diff <- nd$influence[, 4:6] - nd$influence[, 1:3]
        con <- s$contrasts[s$contrasts$type == "difference", ]
        expect_lt(nd_rel(con$se, sqrt(colSums(diff^2))), 1e-6, label = paste(cs$label, "difference se"))
    }
})

test_that("the standardised incidence is the weighted mean of predict() over the data with the exposure set", {
    # an interaction of the exposure with age, and case weights: the
    # design is rebuilt from the data with every subject's sex set
    d <- fgw_mgus(1:300)
    d$cw <- rep(c(0.5, 1, 2), 100)
    fit <- fgweight(Surv(etime, status) ~ sex * age + hgb, data = d, weights = cw,
                    censoring = ~ strata(sex))
    times <- c(0, 60, 120, 240, 1000)
    s <- standardize(fit, "sex", times, reference = "M")
    # (the rows without hgb are not fitted, and not averaged over)
    nd <- d[!is.na(d$hgb), ]
    expect_equal(s$n, nrow(nd))
    for (a in c("F", "M")) {
        nd$sex <- factor(a, levels = c("F", "M"))
        p <- predict(fit, nd, times = times, se.fit = FALSE)$cif
        expect_equal(s$cif$cif[s$cif$level == a], unname(drop(p %*% nd$cw) / sum(nd$cw)),
                     tolerance = 1e-14, label = a)
    }
    F <- split(s$cif$cif, s$cif$level)
    con <- split(s$contrasts$estimate, s$contrasts$type)
    expect_equal(con$difference, F$F - F$M, tolerance = 1e-14)
    expect_equal(con$ratio[-1L], F$F[-1L] / F$M[-1L], tolerance = 1e-14)
    # at time 0 no incidence, no variance, no ratio
    expect_identical(s$cif$se[s$cif$time == 0], c(0, 0))
    expect_true(all(is.na(unlist(s$contrasts[s$contrasts$type == "ratio" & s$contrasts$time == 0,
                                             c("estimate", "se", "lower", "upper")]))))
    expect_identical(s$contrasts$contrast[1L], "F vs M")
})

test_that("the standardised incidence is the mean of riskRegression's FGR predictions with the exposure set", {
    # ate() of riskRegression 2022.11.28 does not take an FGR fit (it
    # stops with "object 'eventVar.status' not found"), so the point
    # estimate is checked against the mean of predictRisk() over the data
    # with sex set; FGR fits by cmprsk::crr, whose censoring weights take
    # the left limit G(t-) (cens.ties = "left").  Measured: 1e-11.
    skip_if_not_installed("riskRegression")
    skip_if_not_installed("prodlim")
    fgw_skip_long()
    d <- fgw_mgus()
    fit <- fgweight(Surv(etime, status) ~ sex + age, data = d, cens.ties = "left")
    # (riskRegression evaluates Hist() again in the formula's environment)
    Hist <- prodlim::Hist
    peer <- riskRegression::FGR(Hist(etime, status) ~ sex + age, data = d, cause = 1)
    times <- c(120, 240)
    s <- standardize(fit, "sex", times)
    for (a in c("F", "M")) {
        nd <- d
        nd$sex <- factor(a, levels = c("F", "M"))
        p <- colMeans(riskRegression::predictRisk(peer, nd, times = times, cause = 1))
        expect_lt(max(abs(s$cif$cif[s$cif$level == a] - p)), 1e-9, label = a)
    }
})

test_that("clusters and frequency weights give the standardised incidence of the data they stand for", {
    # every subject twice, each pair a cluster: the estimates and standard
    # errors of the data once; a frequency weight k: the data with the row
    # k times
    d <- fgw_mgus(1:200)
    d$k <- rep(1:3, length.out = 200)
    times <- c(60, 240)
    once <- standardize(fgweight(Surv(etime, status) ~ sex + age, data = d), "sex", times)
    twice <- d[rep(seq_len(200), each = 2L), ]
    pairs <- standardize(fgweight(Surv(etime, status) ~ sex + age, data = twice, cluster = id),
                         "sex", times)
    expect_equal(pairs$cif, once$cif, tolerance = 1e-10)
    expect_equal(pairs$contrasts, once$contrasts, tolerance = 1e-10)
    freq <- standardize(fgweight(Surv(etime, status) ~ sex + age, data = d, weights = k,
                                 weights.type = "frequency"), "sex", times)
    rep_rows <- d[rep(seq_len(200), d$k), ]
    expanded <- standardize(fgweight(Surv(etime, status) ~ sex + age, data = rep_rows), "sex", times)
    expect_equal(freq$cif, expanded$cif, tolerance = 1e-10)
    expect_equal(freq$contrasts, expanded$contrasts, tolerance = 1e-10)
})

test_that("standardize() refuses what it cannot average over, naming it", {
    d <- fgw_mgus(1:200)
    d$grp <- rep(1:3, length.out = 200)
    fit <- fgweight(Surv(etime, status) ~ sex + age + grp, data = d)
    expect_error(standardize(fit, "hgb", 60),
                 "the exposure 'hgb' is not a covariate of the model (its covariates are sex, age, grp)",
                 fixed = TRUE)
    expect_error(standardize(fit, "sex", 60, levels = c("F", "X")),
                 "'levels': X is not a level of 'sex' (levels F, M)", fixed = TRUE)
    expect_error(standardize(fit, "grp", 60),
                 "the exposure 'grp' has 3 values: give the values to set in 'levels'", fixed = TRUE)
    expect_error(standardize(fit, "sex", 60, reference = "X"),
                 "'reference' must be one of the levels (F, M)", fixed = TRUE)
    expect_error(standardize(fit, "sex", 60, data = d[-1, ]),
                 "'data' are not the data of the fit", fixed = TRUE)
    changed <- d
    changed$age <- changed$age + 1
    expect_error(standardize(fit, "sex", 60, data = changed), "'data' are not the data of the fit",
                 fixed = TRUE)
    expect_error(standardize(fit, "sex", NA), "'times' must be numbers", fixed = TRUE)
    gone <- local({
        e <- d
        fgweight(Surv(etime, status) ~ sex + age, data = e)
    })
    expect_error(standardize(gone, "sex", 60), "the fit's data (e) are not found here: give them as 'data'",
                 fixed = TRUE)
    expect_identical(standardize(gone, "sex", 60, data = d)$cif,
                     standardize(fgweight(Surv(etime, status) ~ sex + age, data = d), "sex", 60)$cif)
    # numeric values set as given, within or outside the data
    s <- standardize(fit, "grp", 60, levels = c(1, 2.5))
    expect_identical(s$levels, c("1", "2.5"))
    ps <- glm(I(sex == "M") ~ age, family = binomial, data = d)
    pfit <- fgweight(Surv(etime, status) ~ sex + age, data = d, propensity = ps)
    expect_error(standardize(pfit, "sex", 60), "does not take a fit with propensity-model weights",
                 fixed = TRUE)
    ent <- transform(d, start = pmax(etime - 50, 0) / 2 + 0.01)
    efit <- fgweight(Surv(start, etime, status) ~ sex + age, data = ent)
    expect_warning(standardize(efit, "sex", 60),
                   "with delayed entry the standard errors carry the estimated entry distribution through the coefficients only",
                   fixed = TRUE)
    # several rows per subject: the rows are no sample of subjects
    rows <- edge_split()
    rfit <- fgweight(Surv(start, etime, status) ~ sex + age, data = rows, id = rid)
    expect_error(standardize(rfit, "sex", 60),
                 "standardize() averages the incidence over subjects with one covariate value each, and this fit has several rows per subject (id)",
                 fixed = TRUE)
})

test_that("print, tidy, as.data.frame and plot show the standardised numbers", {
    skip_if_not_installed("generics")
    d <- fgw_mgus(1:300)
    fit <- fgweight(Surv(etime, status) ~ sex + age, data = d)
    s <- standardize(fit, "sex", c(60, 120))
    shown <- utils::capture.output(print(s))
    expect_true("Contrasts against sex = F (ratio limits on the log scale)" %in% shown)
    td <- generics::tidy(s)
    expect_identical(td$term, rep(c("cif", "difference", "ratio"), c(4L, 2L, 2L)))
    expect_identical(td$estimate, c(s$cif$cif, s$contrasts$estimate))
    expect_identical(td$conf.high, c(s$cif$upper, s$contrasts$upper))
    expect_identical(as.data.frame(s, which = "contrasts"), s$contrasts)
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    # the curves are steps at the event times: at 120 the value of the
    # last event time before it
    last <- max(fit$basehaz$time[fit$basehaz$time <= 120])
    curves <- plot(s)
    expect_equal(curves$cif[curves$time == last], s$cif$cif[s$cif$time == 120], tolerance = 1e-14)
    expect_equal(curves$upper[curves$time == last], s$cif$upper[s$cif$time == 120], tolerance = 1e-14)
    diffs <- plot(s, contrast = TRUE)
    expect_equal(diffs$estimate[diffs$time == last], s$contrasts$estimate[2L], tolerance = 1e-14)
    # formed a few times at a time, the curves are those of all times at once
    times <- c(0, fit$basehaz$time[1:7])
    whole <- standardize(fit, "sex", times)
    blocks <- ketumo:::curve_tables(s, times, budget = 3 * s$n)
    expect_equal(blocks$cif, whole$cif, tolerance = 1e-14)
    expect_equal(blocks$contrasts, whole$contrasts, tolerance = 1e-14)
})
