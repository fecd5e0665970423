# Low-level access to the four fitting routines through .C, a simulator of
# competing-risks data and the peer fits (cmprsk, survival) the end-to-end
# tests compare with.  Nothing here uses the package's R interface.

# Round doubles to the nearest 32-bit float, so that the peers see exactly the
# numbers the library receives through as.single(): the one rounding helper of
# the tests.
as_float32 <- function(x) {
    readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4,
            n = length(x))
}

# Fit one variant through .C: the one place the tests marshal the arguments
# of an entry point.  Input need not be sorted: it is ordered by time
# (stably) before the call, and the per-subject outputs are returned both in
# that sorted order (cum_haz_if, beta_if) and mapped back to the caller's
# order (cum_haz_if_orig, beta_if_orig).  Integer `strata` are taken as the
# codes themselves (nstrata their largest plus one); any other vector's
# distinct values become the codes 0 ... nstrata - 1 in sorted order.
# `entry` names the routine when it is not FGweight_<variant> (the
# within-stratum entries).  The outputs start as NA, as in the package's own
# calls; nevtime is the number of event times the library wrote, and `text`
# what it printed.
raw_fit <- function(variant = c("KM", "KM_Strata", "COX", "COX_Strata"),
                    time, cause, Z, Zc = NULL, strata = NULL,
                    var_request = 1, skip = 0, cens_det_flag = 1,
                    entry = paste0("FGweight_", variant)) {
    variant <- match.arg(variant)
    Z <- as.matrix(Z)
    n <- length(time)
    p <- ncol(Z)
    stopifnot(nrow(Z) == n, length(cause) == n)
    ord <- order(time)
    zarr <- as.single(t(Z[ord, , drop = FALSE]))
    args <- list(time = as.single(time[ord]), cause = as.integer(cause[ord]),
                 z = zarr)
    if (variant %in% c("COX", "COX_Strata")) {
        Zc <- as.matrix(Zc)
        stopifnot(nrow(Zc) == n)
        args$zc <- as.single(t(Zc[ord, , drop = FALSE]))
    }
    args$n <- as.integer(n)
    args$p <- as.integer(p)
    if (variant %in% c("COX", "COX_Strata")) args$pc <- as.integer(ncol(Zc))
    args <- c(args, list(
        beta = as.single(rep(NA_real_, p)),
        beta_var = as.single(rep(NA_real_, p)),
        event_time = as.single(rep(NA_real_, n)),
        cum_haz = as.single(rep(NA_real_, n)),
        cum_haz_se = as.single(rep(NA_real_, n)),
        cum_haz_if = as.single(rep(NA_real_, n * n)),
        beta_if = as.single(rep(NA_real_, n * p)),
        converged = 1L))
    if (variant %in% c("COX", "COX_Strata"))
        args$cens_det_flag <- as.single(cens_det_flag)
    if (variant %in% c("KM_Strata", "COX_Strata")) {
        codes <- if (is.integer(strata)) strata else as.integer(factor(strata)) - 1L
        args$nstrata <- as.integer(max(codes) + 1L)
        args$strata <- codes[ord]
    }
    args$var_request <- as.single(var_request)
    args$skip_cens_corr <- as.single(skip)
    out <- NULL
    text <- utils::capture.output(
        out <- do.call(.C, c(list(entry), args, list(NAOK = TRUE, PACKAGE = "ketumo"))))
    # Float outputs come back as doubles marked "Csingle"; drop the mark.
    out <- lapply(out, function(x) if (is.double(x)) as.numeric(x) else x)
    nev <- sum(!is.na(out$event_time))
    res <- list(beta = out$beta, beta_var = out$beta_var,
                converged = out$converged, nevtime = nev, ord = ord, text = text)
    if (!is.null(out$cens_det_flag)) res$cens_det_flag <- out$cens_det_flag
    if (nev > 0) {
        res$event_time <- out$event_time[seq_len(nev)]
        res$cum_haz <- out$cum_haz[seq_len(nev)]
        res$cum_haz_se <- out$cum_haz_se[seq_len(nev)]
        res$cum_haz_if <- matrix(out$cum_haz_if[seq_len(n * nev)], n, nev,
                                 byrow = TRUE)
    }
    res$beta_if <- matrix(out$beta_if, n, p, byrow = TRUE)
    back <- order(ord)
    res$beta_if_orig <- res$beta_if[back, , drop = FALSE]
    if (nev > 0) res$cum_haz_if_orig <- res$cum_haz_if[back, , drop = FALSE]
    res
}

# Simulated competing risks without tied times.  Latent exponential times for
# cause 1 and cause 2 depend on the covariates; the censoring time depends on
# the first covariate (through exp(cens_coef * z1)) and, when strata are
# requested, on the stratum.  Times and covariates are rounded to float.
# With last_censored = TRUE the largest time of every stratum is turned into a
# censoring (the time itself is kept).
sim_cr_data <- function(n, p = 2, seed = 1, nstrata = 1, cens_coef = 0.8,
                        cens_rate = 0.35, last_censored = FALSE) {
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
    set.seed(seed)
    z1 <- rnorm(n)
    z2 <- rbinom(n, 1, 0.45)
    z3 <- runif(n, -1, 1)
    Z <- cbind(z1 = z1, z2 = z2, z3 = z3)[, seq_len(p), drop = FALSE]
    Z <- apply(Z, 2, as_float32)
    if (n == 1) Z <- matrix(Z, 1)
    colnames(Z) <- paste0("z", seq_len(p))
    g <- if (nstrata > 1) sample(rep_len(seq_len(nstrata) - 1L, n)) else rep(0L, n)
    lp1 <- 0.5 * Z[, 1] - 0.4 * (if (p >= 2) Z[, 2] else 0)
    lp2 <- -0.3 * Z[, 1] + 0.3 * (if (p >= 2) Z[, 2] else 0)
    if (p >= 3) {
        lp1 <- lp1 + 0.6 * Z[, 3]
        lp2 <- lp2 - 0.2 * Z[, 3]
    }
    t1 <- rexp(n, 0.6 * exp(lp1))
    t2 <- rexp(n, 0.4 * exp(lp2))
    cmult <- c(1, 2.2, 0.6, 1.5)[g + 1L]
    cc <- rexp(n, cens_rate * cmult * exp(cens_coef * Z[, 1]))
    time <- as_float32(pmin(t1, t2, cc))
    cause <- ifelse(cc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    if (last_censored) {
        for (s in unique(g)) {
            i <- which(g == s)
            cause[i[which.max(time[i])]] <- 0L
        }
    }
    stopifnot(!anyDuplicated(time))
    list(time = time, cause = cause, Z = Z, zc = Z[, 1, drop = FALSE], g = g)
}

# A subset of survival::mgus2 (every fourth subject with complete age, sex and
# haemoglobin; the censoring covariates are age and sex) with the competing risks plasma-cell malignancy (cause 1) and
# death (cause 2).  Follow-up is in whole months, so tied times are broken by
# adding k/64 month to the k-th subject (k = 0, 1, ...) of each tie group.
mgus2_no_ties <- function() {
    d <- survival::mgus2
    d <- d[!is.na(d$hgb) & d$id %% 4 == 1, ]
    etime <- ifelse(d$pstat == 0, d$futime, d$ptime)
    cause <- as.integer(ifelse(d$pstat == 0, 2 * d$death, 1))
    o <- order(etime, d$id)
    d <- d[o, ]
    etime <- etime[o]
    cause <- cause[o]
    k <- ave(seq_along(etime), etime, FUN = seq_along) - 1
    stopifnot(max(k) < 64)
    time <- as_float32(etime + k / 64)
    stopifnot(!anyDuplicated(time))
    Z <- cbind(age10 = as_float32(d$age / 10), male = as.numeric(d$sex == "M"),
               hgb = as_float32(d$hgb))
    list(time = time, cause = cause, Z = Z, zc = Z[, c("age10", "male")],
         g = as.integer(d$sex == "M"))
}

# The data sets of the stratified peer checks: two and three simulated strata
# with distinct times in which every stratum's largest time is a censoring,
# and mgus2 by sex.
stratified_peer_data <- function()
    list(sim_2strata = sim_cr_data(300, p = 2, seed = 11, nstrata = 2, last_censored = TRUE),
         sim_3strata = sim_cr_data(350, p = 3, seed = 5, nstrata = 3, last_censored = TRUE),
         mgus2_by_sex = mgus2_no_ties())

# Model formulas for the survival peers.  Their environment sees Surv, strata
# and cluster whether or not survival is attached, and then the calling
# function's frame, where survival finds the data again when it rebuilds a
# model frame (basehaz, residuals).
surv_formula <- function(text) {
    e <- new.env(parent = parent.frame())
    e$Surv <- survival::Surv
    e$strata <- survival::strata
    e$cluster <- survival::cluster
    stats::as.formula(text, env = e)
}

# Elementwise relative agreement, with the largest discrepancy in the message.
expect_rel <- function(actual, expected, tol, label = "") {
    actual <- as.numeric(actual)
    expected <- as.numeric(expected)
    ok <- length(actual) == length(expected) && all(is.finite(actual))
    rel <- if (ok) abs(actual - expected) / abs(expected) else Inf
    worst <- if (ok) max(rel) else Inf
    testthat::expect(ok && worst <= tol,
                     sprintf("%s: largest relative difference %.3g exceeds %.3g\n actual:   %s\n expected: %s",
                             label, worst, tol,
                             paste(format(head(actual, 6), digits = 8), collapse = " "),
                             paste(format(head(expected, 6), digits = 8), collapse = " ")))
    invisible(worst)
}

# Fine-Gray fit by survival::finegray + a weighted coxph with a robust
# (cluster) variance.  (finegray's stratified form keeps a competing-event
# subject only at the event times of its own stratum, so the stratified fits
# are rebuilt with peer_ipcw_coxph instead.)
peer_finegray <- function(time, cause, Z) {
    Z <- as.matrix(Z)
    colnames(Z) <- paste0("x", seq_len(ncol(Z)))
    d <- data.frame(id = seq_along(time), time = time,
                    status = factor(cause, 0:2, labels = c("censor", "ev1", "ev2")),
                    Z)
    rhs <- paste(colnames(Z), collapse = " + ")
    f <- surv_formula(paste("Surv(time, status) ~ id +", rhs))
    fg <- survival::finegray(f, data = d, etype = "ev1", timefix = FALSE)
    fit <- survival::coxph(surv_formula(paste("Surv(fgstart, fgstop, fgstatus) ~",
                                            rhs, "+ cluster(id)")),
                           data = fg, weights = fgwt, ties = "breslow", x = TRUE, y = TRUE,
                           control = survival::coxph.control(timefix = FALSE))
    fit$row_id <- fg$id
    fit
}

# Censoring survival curves G_j(t) for the expanded-data peer below, as
# functions (j, t) -> G_j(t), right-continuous steps that include the jumps at
# t.  Kaplan-Meier of the censorings (events treated as censored), within
# strata when `strata` is given, from survival::survfit.
km_cens_curve <- function(time, cause, strata = NULL) {
    g <- if (is.null(strata)) rep(0L, length(time)) else strata
    curves <- lapply(split(seq_along(time), g), function(i) {
        sf <- survival::survfit(survival::Surv(time[i], cause[i] == 0) ~ 1)
        stats::stepfun(sf$time, c(1, sf$surv))
    })
    key <- as.character(g)
    function(j, t) curves[[key[j]]](t)
}

# Breslow coxph of the censorings on Zc (stratified by `strata` if given) and
# each subject's curve G_j(t) = exp(-L0(t) exp(zc_j' gamma)), L0 of the
# subject's stratum from basehaz(centered = FALSE).  `weights`, if given, are
# case weights of the censoring model.
cox_cens_curve <- function(time, cause, Zc, strata = NULL, weights = NULL) {
    Zc <- as.matrix(Zc)
    colnames(Zc) <- paste0("w", seq_len(ncol(Zc)))
    g <- if (is.null(strata)) rep(0L, length(time)) else strata
    cd <- data.frame(time = time, cens = as.numeric(cause == 0), Zc, g = g,
                     cw = if (is.null(weights)) 1 else weights)
    rhs <- paste(colnames(Zc), collapse = " + ")
    if (!is.null(strata)) rhs <- paste(rhs, "+ strata(g)")
    cf <- survival::coxph(surv_formula(paste("Surv(time, cens) ~", rhs)), data = cd,
                          ties = "breslow", weights = cw,
                          control = survival::coxph.control(eps = 1e-10,
                                                            timefix = FALSE))
    bh <- survival::basehaz(cf, centered = FALSE)
    bkey <- if (is.null(strata)) rep("0", nrow(bh)) else sub("^g=", "", as.character(bh$strata))
    steps <- lapply(split(seq_len(nrow(bh)), bkey), function(i)
        stats::stepfun(bh$time[i], c(0, bh$hazard[i])))
    score <- exp(drop(Zc %*% coef(cf)))
    key <- as.character(g)
    list(G = function(j, t) exp(-steps[[key[j]]](t) * score[j]), fit = cf)
}

# Fine-Gray fit rebuilt as a weighted Cox model on an expanded counting-process
# data set: a subject with a competing event at T_j stays in the risk set after
# T_j with weight G_j(t) / G_j(T_j).  G_j is flat between the censoring times
# of the subject's own stratum, so one row per such interval carries the
# weight of its left end; with distinct times no event falls on a censoring
# time, so whether G_j(t) includes a censoring at t does not matter.  Returns
# the weighted coxph fit with a robust (cluster) variance.
peer_ipcw_coxph <- function(time, cause, Z, G, strata = NULL) {
    Z <- as.matrix(Z)
    n <- length(time)
    colnames(Z) <- paste0("x", seq_len(ncol(Z)))
    g <- if (is.null(strata)) rep(0L, n) else strata
    tmax <- max(time)
    rows <- vector("list", n)
    for (j in seq_len(n)) {
        if (cause[j] <= 1) {
            rows[[j]] <- data.frame(id = j, start = 0, stop = time[j],
                                    status = as.numeric(cause[j] == 1), w = 1)
        } else {
            own <- sort(time[cause == 0 & g == g[j]])
            cut <- own[own > time[j] & own < tmax]
            rows[[j]] <- data.frame(id = j, start = c(0, cut), stop = c(cut, tmax),
                                    status = 0, w = c(1, G(j, cut) / G(j, time[j])))
        }
    }
    ex <- do.call(rbind, rows)
    ex <- cbind(ex, Z[ex$id, , drop = FALSE])
    ex <- ex[ex$w > 0, ]
    rhs <- paste(colnames(Z), collapse = " + ")
    fit <- survival::coxph(surv_formula(paste("Surv(start, stop, status) ~", rhs,
                                     "+ cluster(id)")),
                    data = ex, weights = w, ties = "breslow", x = TRUE, y = TRUE,
                    control = survival::coxph.control(eps = 1e-10, timefix = FALSE))
    fit$row_id <- ex$id
    fit
}

# The library's fit without the censoring correction against the weighted
# coxph rebuilt from the same weights (peer): the coefficients (the same with
# and without the correction), the robust variance, and the coefficient
# influence terms against coxph's weighted dfbeta.
expect_matches_robust_coxph <- function(cs, nm) {
    expect_identical(cs$lib_skip$beta, cs$lib$beta)
    expect_rel(cs$lib$beta, coef(cs$peer), 1e-3, paste(nm, "beta"))
    expect_rel(cs$lib_skip$beta_var, diag(cs$peer$var), 1e-2, paste(nm, "beta_var"))
    dfb <- resid(cs$peer, type = "dfbeta", collapse = cs$peer$row_id, weighted = TRUE)
    ids <- sort(unique(cs$peer$row_id))
    expect_lt(max(abs(cs$lib_skip$beta_if_orig[ids, ] - dfb)) / max(abs(dfb)), 1e-3,
              label = paste(nm, "beta_if vs dfbeta"))
}

# The checks shared by the Cox-weight peer tests: a case holds the library's
# fits with and without the censoring correction (lib, lib_skip), the data
# (d) and the weighted coxph rebuilt from them (peer).  Coefficients, the
# uncorrected variance, the coefficient influence terms (against coxph's
# weighted dfbeta) and the Breslow baseline at the event times must agree.
expect_matches_weighted_coxph <- function(cs, nm) {
    for (fit in cs[c("lib", "lib_skip")]) {
        expect_identical(fit$converged, 1L, label = nm)
        expect_identical(fit$cens_det_flag, 1, label = nm)
    }
    expect_matches_robust_coxph(cs, nm)
    bh <- survival::basehaz(cs$peer, centered = FALSE)
    et <- sort(unique(cs$d$time[cs$d$cause == 1]))
    expect_identical(as.numeric(cs$lib$event_time), et)
    expect_rel(cs$lib$cum_haz, bh$hazard[match(et, bh$time)], 1e-3, paste(nm, "cum_haz"))
    expect_identical(cs$lib_skip$cum_haz, cs$lib$cum_haz)
}

# The corrected Cox-weight variances have no peer: check that the correction
# is switched on, finite, positive and of the size of the uncorrected
# variance, and that the influence outputs carry it.
expect_plausible_corrected_variance <- function(cases) {
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        v <- cs$lib$beta_var
        v0 <- cs$lib_skip$beta_var
        expect_true(all(is.finite(v) & v > 0), label = nm)
        expect_gt(max(abs(v - v0) / v0), 1e-3, label = nm)
        expect_true(all(v / v0 > 0.5 & v / v0 < 2), label = nm)
        for (fit in cs[c("lib", "lib_skip")]) {
            expect_rel(colSums(fit$beta_if^2), fit$beta_var, 1e-4, paste(nm, "beta_if"))
            expect_rel(colSums(fit$cum_haz_if^2), fit$cum_haz_se^2, 1e-4,
                       paste(nm, "cum_haz_if"))
            expect_true(all(is.finite(fit$cum_haz_se) & fit$cum_haz_se > 0))
        }
    }
}
