# Helpers of the scalable-engine tests: the reference (single-precision)
# fit, data simulators, and the comparison of the two engines' results.
# Floats are rounded by as_float32() and the library called by raw_fit()
# (helper-raw.R).

# The reference fit of sorted data, through raw_fit().  kind: "km",
# "km_strata", "cox", "cox_strata"; strata the codes 0 ... nstrata - 1; a
# corrected stratified fit pairs the subjects within their stratum (the
# reference engine's internal within-stratum entries).  Returns raw_fit()'s
# list with converged as TRUE or FALSE; the influence matrices are n x p and
# n x nevtime.
sc_reference <- function(kind, time, cause, Z, Zc = NULL, strata = NULL, correction = TRUE)
{
    variant <- c(km = "KM", km_strata = "KM_Strata", cox = "COX", cox_strata = "COX_Strata")[[kind]]
    st <- kind %in% c("km_strata", "cox_strata")
    entry <- if (st && correction) sc_within_entry(kind) else paste0("FGweight_", variant)
    fit <- raw_fit(variant, time, cause, Z, Zc, strata = if (st) as.integer(strata),
                   skip = if (correction) 0 else 1, entry = entry)
    fit$converged <- fit$converged != 0L
    fit
}

# The reference engine's entry with the within-stratum correction; the
# calling test is skipped while the library lacks it.
sc_within_entry <- function(kind)
{
    entry <- if (kind == "km_strata") "ketumo_km_strata_within" else "ketumo_cox_strata_within"
    testthat::skip_if_not(is.loaded(entry, PACKAGE = "ketumo"), paste(entry, "is not in the library"))
    entry
}

# Competing-risks data, sorted by time, rounded to floats: p = 3
# covariates, two censoring covariates, about a third each censored, with
# the event of interest, with a competing event; `ties` rounds the times
# to that many distinct values.  Censoring depends on the censoring
# covariates.
sc_simulate <- function(n, seed, ties = NULL, nstrata = 1L, negative = 0)
{
    set.seed(seed)
    Z <- cbind(rnorm(n), rbinom(n, 1, 0.4), runif(n))
    Zc <- cbind(rbinom(n, 1, 0.5), rnorm(n))
    strata <- sample.int(nstrata, n, replace = TRUE) - 1L
    lp <- 0.5 * Z[, 1] - 0.4 * Z[, 2] + 0.3 * Z[, 3]
    t1 <- rexp(n, 0.5 * exp(lp))
    t2 <- rexp(n, 0.5 * exp(-0.3 * Z[, 1]))
    tc <- rexp(n, 0.5 * exp(0.4 * Zc[, 1] - 0.3 * Zc[, 2]) * (1 + strata / 2))
    time <- pmin(t1, t2, tc)
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    if (negative > 0) cause[sample.int(n, round(negative * n))] <- -1L
    if (!is.null(ties)) time <- ceiling(time / max(time) * ties)
    time <- as_float32(time)
    o <- order(time)
    list(time = time[o], cause = cause[o], Z = sc_float_matrix(Z[o, , drop = FALSE]),
         Zc = sc_float_matrix(Zc[o, , drop = FALSE]), strata = strata[o])
}

sc_float_matrix <- function(X) { X[] <- as_float32(X); X }

# Relative difference scaled by the largest magnitude of the reference.
sc_rel <- function(x, ref) {
    x <- as.numeric(x)
    ref <- as.numeric(ref)
    max(abs(x - ref)) / max(abs(ref), 1e-300)
}

# Fits both engines on one data set and checks their agreement.  The
# hazard's standard error and influence are compared only without the
# correction: with it the reference engine leaves out the hazard's
# censoring term (sc_direct() checks it).
sc_agree <- function(kind, dat, correction = TRUE, tol = 1e-4, tol_if = 1e-3, label = kind)
{
    Zc <- if (kind %in% c("cox", "cox_strata")) dat$Zc else NULL
    st <- if (kind %in% c("km_strata", "cox_strata")) dat$strata else NULL
    ref <- sc_reference(kind, dat$time, dat$cause, dat$Z, Zc, st, correction)
    fit <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, Zc, st,
                                 cens.correction = correction)
    testthat::expect_true(ref$converged, label = paste(label, "reference converged"))
    testthat::expect_true(fit$converged, label = paste(label, "scalable converged"))
    testthat::expect_lt(sc_rel(fit$beta, ref$beta), tol, label = paste(label, "beta"))
    testthat::expect_lt(sc_rel(fit$beta_var, ref$beta_var), tol, label = paste(label, "beta_var"))
    testthat::expect_equal(fit$event_time, ref$event_time, label = paste(label, "event_time"))
    testthat::expect_lt(sc_rel(fit$cum_haz, ref$cum_haz), tol, label = paste(label, "cum_haz"))
    testthat::expect_lt(sc_rel(fit$beta_if, ref$beta_if), tol_if, label = paste(label, "beta_if"))
    if (!correction) {
        testthat::expect_lt(sc_rel(fit$cum_haz_se, ref$cum_haz_se), tol,
                            label = paste(label, "cum_haz_se"))
        pick <- unique(round(seq(1, length(fit$event_time), length.out = 7)))
        hif <- ketumo:::scalable_hazard_influence(fit, pick)
        testthat::expect_lt(sc_rel(hif, ref$cum_haz_if[, pick]), tol_if,
                            label = paste(label, "cum_haz_if"))
    }
    invisible(list(ref = ref, fit = fit))
}

# The estimators written out directly on subject-by-time matrices, in
# double precision, for tiny sorted data sets: the censoring curves, the
# weights, Newton-Raphson with the same start and stopping rule, and the
# sandwich with the censoring correction as the pairing of every two
# subjects: subject m moves the weight of a competing subject j through
# its censoring martingale only when both are in one stratum, and (Cox)
# through the shared censoring coefficients always.  The cumulative
# hazard's influence has the same censoring term, its S0 moving with the
# weights.  kind as in sc_reference(); a given beta replaces the fit and a
# given beta_if (n x p) the coefficient influence in the hazard's.
sc_direct <- function(kind, time, cause, Z, Zc = NULL, strata = NULL, correction = TRUE,
                      beta = NULL, beta_if = NULL)
{
    Z <- as.matrix(Z)
    n <- length(time); p <- ncol(Z)
    cox <- kind %in% c("cox", "cox_strata")
    s <- if (is.null(strata)) rep(0L, n) else as.integer(strata)
    S <- max(s) + 1L
    u <- unique(time); K <- length(u)
    ki <- match(time, u)
    atrisk <- outer(time, u, ">=")                        # n x K
    C <- outer(ki, seq_len(K), "==") & cause == 0
    # per-stratum censoring risk sets at gamma (all ones for Kaplan-Meier)
    cens_sums <- function(rc) {
        S0 <- matrix(0, K, S); zb <- array(0, c(K, ncol(Zc) %||% 0, S)); nc <- matrix(0, K, S)
        S2 <- list()
        for (st in seq_len(S) - 1L) {
            a <- atrisk & s == st
            S0[, st + 1] <- colSums(a * rc)
            nc[, st + 1] <- colSums(C & s == st)
            if (cox) for (c in seq_len(ncol(Zc)))
                zb[, c, st + 1] <- ifelse(S0[, st + 1] > 0, colSums(a * rc * Zc[, c]) / S0[, st + 1], 0)
        }
        list(S0 = S0, zb = zb, nc = nc)
    }
    `%||%` <- function(a, b) if (is.null(a)) b else a
    if (cox) {
        Zc <- as.matrix(Zc); pc <- ncol(Zc)
        gam <- rep(0, pc)
        repeat {
            rc <- drop(exp(Zc %*% gam))
            U <- rep(0, pc); Om <- matrix(0, pc, pc)
            for (i in which(cause == 0)) {
                a <- time >= time[i] & s == s[i]
                s0 <- sum(rc[a]); zb <- colSums(rc[a] * Zc[a, , drop = FALSE]) / s0
                U <- U + Zc[i, ] - zb
                Om <- Om + crossprod(sqrt(rc[a]) * Zc[a, , drop = FALSE]) / s0 - tcrossprod(zb)
            }
            step <- solve(Om, U)
            gam <- gam + step
            if (max(abs(step)) <= 1e-5) break
        }
        rc <- drop(exp(Zc %*% gam))
        cs <- cens_sums(rc)
        dLc <- ifelse(cs$S0 > 0, cs$nc / cs$S0, 0)         # K x S
        Lc <- apply(dLc, 2, cumsum)
        if (K == 1) Lc <- matrix(Lc, 1)
        G <- exp(-rc * t(Lc[, s + 1, drop = FALSE]))       # n x K
        Yc <- cs$S0
    } else {
        rc <- rep(1, n)
        cs <- cens_sums(rc)
        Gs <- matrix(1, K, S)
        for (st in seq_len(S)) {
            g <- 1
            for (k in seq_len(K)) {
                if (cs$S0[k, st] > 0) g <- g * (1 - cs$nc[k, st] / cs$S0[k, st])
                Gs[k, st] <- g
            }
        }
        G <- t(Gs[, s + 1, drop = FALSE])
        dLc <- ifelse(cs$S0 > 0, cs$nc / cs$S0, 0)
        Yc <- cs$S0
    }
    Gown <- G[cbind(seq_len(n), ki)]
    w <- ifelse(atrisk, G > 0, 0)
    later <- !atrisk & cause > 1 & Gown > 0
    w[later] <- (G / Gown)[later]
    N <- outer(ki, seq_len(K), "==") & cause == 1 & Gown > 0
    N <- N * 1
    moments <- function(beta) {
        r <- drop(exp(Z %*% beta))
        s0 <- colSums(w * r)
        zbar <- sapply(seq_len(p), function(a) ifelse(s0 > 0, colSums(w * r * Z[, a]) / s0, 0))
        zbar <- matrix(zbar, K, p)
        list(r = r, s0 = s0, zbar = zbar)
    }
    fit_beta <- is.null(beta)
    if (fit_beta) beta <- rep(0, p)
    while (fit_beta) {
        mo <- moments(beta)
        U <- rep(0, p); I <- matrix(0, p, p)
        for (k in seq_len(K)) for (i in which(N[, k] > 0)) {
            U <- U + Z[i, ] - mo$zbar[k, ]
            s2 <- crossprod(sqrt(w[, k] * mo$r) * Z) / mo$s0[k]
            I <- I + s2 - tcrossprod(mo$zbar[k, ])
        }
        step <- solve(I, U)
        beta <- beta + step
        if (max(abs(step)) <= 1e-5) break
    }
    mo <- moments(beta)
    r <- mo$r; s0 <- mo$s0; zbar <- mo$zbar
    I <- matrix(0, p, p)
    for (k in seq_len(K)) for (i in which(N[, k] > 0))
        I <- I + crossprod(sqrt(w[, k] * r) * Z) / s0[k] - tcrossprod(zbar[k, ])
    d <- colSums(N)
    dL <- ifelse(s0 > 0, d / s0, 0)
    dM <- N - w * r * rep(dL, each = n)
    eta <- t(sapply(seq_len(n), function(i) colSums((matrix(Z[i, ], K, p, byrow = TRUE) - zbar) * dM[i, ])))
    eta <- matrix(eta, n, p)
    psi <- matrix(0, n, p)
    hcens <- matrix(0, n, K)                              # censoring part of dLambda
    if (correction) {
        Y <- atrisk * 1
        dLci <- t(dLc[, s + 1, drop = FALSE])               # n x K
        Ys <- t(Yc[, s + 1, drop = FALSE])
        dMc <- C - Y * rc * dLci
        Q <- t(apply(ifelse(Ys > 0, dMc / Ys, 0), 1, cumsum))
        if (K == 1) Q <- t(Q)
        if (cox) {
            H <- lapply(seq_len(n), function(j) {
                zb <- matrix(cs$zb[, , s[j] + 1], K, pc)
                apply((matrix(Zc[j, ], K, pc, byrow = TRUE) - zb) * rc[j] * dLci[j, ], 2, cumsum)
            })
            Uc <- t(sapply(seq_len(n), function(m) {
                zb <- matrix(cs$zb[, , s[m] + 1], K, pc)
                colSums((matrix(Zc[m, ], K, pc, byrow = TRUE) - zb) * dMc[m, ])
            }))
            Uc <- matrix(Uc, n, pc)
            Om <- matrix(0, pc, pc)
            for (k in seq_len(K)) for (st in seq_len(S)) if (cs$nc[k, st] > 0) {
                a <- atrisk[, k] & s == st - 1
                zb <- cs$zb[k, , st]
                Om <- Om + cs$nc[k, st] * (crossprod(sqrt(rc[a]) * Zc[a, , drop = FALSE]) / cs$S0[k, st] - tcrossprod(zb))
            }
            V <- Uc %*% solve(Om)                            # rows v_m'
        }
        for (j in seq_len(n)) {
            kj <- ki[j]
            if (kj == K) next
            ks <- (kj + 1):K
            a <- (matrix(Z[j, ], length(ks), p, byrow = TRUE) - zbar[ks, , drop = FALSE]) * dM[j, ks]
            # D[m, ] the influence of m on log w_j at the times ks: m's
            # censoring martingale moves only its own stratum's curve, the
            # censoring coefficients every stratum's
            D <- rc[j] * (Q[, kj] - Q[, ks, drop = FALSE]) * (s == s[j])
            if (cox) {
                Hd <- matrix(H[[j]][kj, ], length(ks), pc, byrow = TRUE) - H[[j]][ks, , drop = FALSE]
                D <- D + V %*% t(Hd)
            }
            psi <- psi + D %*% a
            # dLambda(k) = d(k) / S0(k) falls by r_j dw_j(k) d(k) / S0(k)^2
            hcens[, ks] <- hcens[, ks] + D * rep(ifelse(s0[ks] > 0, dM[j, ks] / s0[ks], 0), each = n)
        }
    }
    sc <- eta + psi
    Iinv <- solve(I)
    bif <- if (is.null(beta_if)) sc %*% Iinv else beta_if
    ev <- which(d > 0 & colSums(N * (cause == 1)) > 0)
    hm <- t(apply(dM[, ev, drop = FALSE] / rep(s0[ev], each = n) + hcens[, ev, drop = FALSE], 1, cumsum))
    if (length(ev) == 1) hm <- t(hm)
    hbar <- apply(zbar[ev, , drop = FALSE] * dL[ev], 2, cumsum)
    hbar <- matrix(hbar, length(ev), p)
    hif <- hm - bif %*% t(hbar)
    list(beta = beta, var = Iinv %*% crossprod(sc) %*% Iinv, beta_if = bif,
         event_time = u[ev], cum_haz = cumsum(dL[ev]), cum_haz_se = sqrt(colSums(hif^2)),
         cum_haz_if = hif)
}

# Small fixtures with the awkward cases: ties between event, competing and
# censoring times; a competing event at the first and at the last distinct
# time; a stratum whose subjects all leave early, the last of them
# censored together (its survival drops to 0) at a time with an event in
# the other stratum, after one of its competing events; a last time with
# only censorings (the pooled survival drops to 0); a subject at risk only
# (negative code).
sc_fixture <- function(which = 1)
{
    if (which == 1) {
        time  <- c(1, 1, 2, 2, 2, 3, 4, 4, 5, 5, 5, 6, 7, 7, 8, 9, 9, 10, 10, 11, 12)
        cause <- c(2, 0, 1, 2, 0, 1, 0, 2, 1, 0, 0, 1, 2, 1, 0, 1, 0, 2, 1, 0, 2)
        strata <- c(0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    } else {
        time  <- c(1, 2, 2, 3, 3, 3, 4, 5, 5, 6, 6, 7, 8, 8, 9, 10, 10, 11, 12, 12, 13, 14)
        cause <- c(2, 1, 0, 2, 1, 0, 1, 0, 2, -1, 1, 2, 0, 1, 2, 1, 0, 2, 1, 2, 0, 0)
        strata <- c(0, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1)
    }
    n <- length(time)
    Z <- cbind(sin(seq_len(n)), (seq_len(n) %% 3) / 2)
    Zc <- cbind(cos(2 * seq_len(n)), (seq_len(n) %% 2))
    list(time = time, cause = as.integer(cause), Z = Z, Zc = Zc, strata = as.integer(strata))
}

# The tiny Kaplan-Meier data whose risk sets are written out by hand:
# times 1 2 2 3 4 4 5 6, causes 2 1 0 1 2 0 1 0; censoring survival
# G(1) = 1, G(2) = G(3) = 6/7, G(4) = G(5) = 6/7 * 3/4 = 9/14, G(6) = 0.
# W: the weights at the event times 2, 3, 5 (columns): everyone still
# under observation 1, the competing event at 1 G(t) / G(1), the one at 4
# G(5) / G(4); events of interest at subjects 2, 4 and 7.
sc_tiny <- function()
{
    list(time = c(1, 2, 2, 3, 4, 4, 5, 6),
         cause = c(2L, 1L, 0L, 1L, 2L, 0L, 1L, 0L),
         z = c(0.5, 1, -1, 0.2, 1.5, 0, -0.5, 2),
         W = rbind(c(6/7, 6/7, 9/14),
                   c(1, 0, 0), c(1, 0, 0), c(1, 1, 0), c(1, 1, 1), c(1, 1, 0),
                   c(1, 1, 1), c(1, 1, 1)),
         ev = c(2, 4, 7))
}
