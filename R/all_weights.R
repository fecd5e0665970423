# Censoring weights for every subject in the risk set (cens.weights =
# "all" of fgweight()): each subject at risk at t weighs 1 / G_i(min(t,
# X_i)), its inverse probability of remaining uncensored up to t while
# event-free and up to its own time X_i after a competing event, and an
# event of the cause of interest at t weighs 1 / G_i(t); every survival
# is taken after the censorings at its time or, with cens.ties = "left",
# at its left limit.  Today's weights ("competing") are these times
# G_i(t).  With (stratified) Kaplan-Meier censoring G_i = G_s, the curve
# of i's stratum, so that in stratum s at the event time e every
# event-free subject weighs ginv_s(e) = 1 / G_s(t_e) and a competing
# subject j the constant 1 / G_s(X_j).  (ginv is 0 where the survival is
# 0, as today's weights are there.)  With a single curve the factor is
# common to the risk set: the weighted means zbar(e) and the hazard
# increments are those of today's weights, but each event time's terms
# of the score weigh 1 / G(t_e), so that the coefficients differ.
#
# The fit stores its n x p and n x E influences, as the reference engine's
# fits do; everything after the fit (predictions, residuals) reads them.
#
# The variance linearises each curve in its Nelson-Aalen form, as the
# engine's does: subject m of stratum s moves log G_s(tau) by -Q_m(tau),
#   Q_m(tau) = sum over the censoring times v of s seen at tau (v <= tau,
#              or v < tau at the left limits) of q_m(v),
#   q_m(v)   = [m censored at v] / Y_s(v) - [X_m >= v] dNc_s(v) / Y_s(v)^2
# (per unit of m's weight; Y and dNc weighted), and so log w_i by
# +Q_m(tau_i), tau_i = t or X_i the time at which i's weight is taken.

# The Kaplan-Meier curve of each stratum as the weights take it, from the
# sorted prepared data: per subject Gown (its own time, as its weight
# there sees it: read for the competing subjects), a function ginv(s, t)
# giving 1 / G_s at times t (0 where G_s is 0), the censoring times of
# each stratum with their Y and dNc, event_weight(rows), 1 / G_i at the
# own times of the subjects rows, and at_events(d, te), the weighted sums
# and influences at the event times te.
all_weights_km <- function(time, code, strata, c, left)
{
    S <- if (is.null(strata)) 1L else max(strata) + 1L
    s <- if (is.null(strata)) rep(0L, length(time)) else strata
    curves <- lapply(seq_len(S) - 1L, function(k) {
        mine <- s == k
        u <- sort(unique(time[mine]))
        Y <- rev(cumsum(rev(tapply(c[mine], factor(time[mine], u), sum))))
        dN <- tapply(c[mine] * (code[mine] == 0L), factor(time[mine], u), sum)
        list(u = u, Y = as.double(Y), dN = as.double(dN),
             G = cumprod(1 - as.double(dN) / as.double(Y)))
    })
    # G_s after the censorings at the times at or before t (right) or
    # before t (left)
    G_at <- function(k, t) {
        cv <- curves[[k + 1L]]
        at <- findInterval(t, cv$u, left.open = left)
        c(1, cv$G)[at + 1L]
    }
    Gown <- numeric(length(time))
    for (k in seq_len(S) - 1L) {
        mine <- which(s == k)
        Gown[mine] <- G_at(k, time[mine])
    }
    ginv_at <- function(k, t) { g <- G_at(k, t); ifelse(g > 0, 1 / g, 0) }
    km <- list(S = S, s = s, curves = curves, Gown = Gown, ginv = ginv_at)
    km$event_weight <- function(rows) {
        w <- numeric(length(rows))
        for (k in seq_len(S) - 1L) {
            mine <- s[rows] == k
            w[mine] <- ginv_at(k, time[rows[mine]])
        }
        w
    }
    km$at_events <- function(d, te) {
        ginv <- matrix(vapply(seq_len(S) - 1L, function(k) ginv_at(k, te), numeric(length(te))),
                       length(te))
        list(sums = function(r) all_weights_sums(d, km, ginv, r, te),
             influence = function(ev, nt, dL, correction)
                 all_weights_influence(d, km, ginv, ev, te, nt, dL, left, correction))
    }
    km
}

# The weighted sums at the event times te for risk scores r:
# event-free subjects of stratum s at risk (time >= t_e) weighted by
# ginv_s(e), and competing subjects before t_e by 1 / Gown.  Returns the
# sums of c r z^k (S0, S1 E x p, S2 E x p x p) and, per stratum, the raw
# at-risk sums A0 (E x S) and A1 (E x p x S) before the factor.
all_weights_sums <- function(d, km, ginv, r, te)
{
    p <- ncol(d$X)
    E <- length(te)
    cr <- d$c * r
    prods <- cbind(1, d$X, d$X[, rep(seq_len(p), p), drop = FALSE] * d$X[, rep(seq_len(p), each = p), drop = FALSE])
    M <- ncol(prods)
    tot <- matrix(0, E, M)
    A <- array(0, c(E, M, km$S))
    for (k in seq_len(km$S) - 1L) {
        mine <- which(km$s == k)
        rc <- apply(cr[mine] * prods[mine, , drop = FALSE], 2, function(x) rev(cumsum(rev(x))))
        rc <- rbind(matrix(rc, ncol = M), 0)
        first <- findInterval(te, d$time[mine], left.open = TRUE) + 1L
        A[, , k + 1L] <- rc[first, , drop = FALSE]
        tot <- tot + ginv[, k + 1L] * A[, , k + 1L]
    }
    comp <- which(d$code == 2L & km$Gown > 0)
    if (length(comp)) {
        cc <- rbind(0, apply((cr[comp] / km$Gown[comp]) * prods[comp, , drop = FALSE], 2, cumsum))
        tot <- tot + matrix(cc, ncol = M)[findInterval(te, d$time[comp], left.open = TRUE) + 1L, , drop = FALSE]
    }
    list(S0 = tot[, 1L], S1 = tot[, 1L + seq_len(p), drop = FALSE],
         S2 = array(tot[, -seq_len(p + 1L), drop = FALSE], c(E, p, p)),
         A0 = matrix(A[, 1L, ], E), A1 = A[, 1L + seq_len(p), , drop = FALSE])
}

# The coefficients by Newton-Raphson from 0, to a largest step of 1e-10
# (at most 50 steps), sums(r) giving the weighted sums S0, S1 and S2 at
# the event times for risk scores r: list(beta, sums, zbar, info); stops
# with a clear error when the information is singular or the iteration
# does not converge.
all_weights_newton <- function(d, sums, ev)
{
    p <- ncol(d$X)
    E <- length(ev$D)
    beta <- numeric(p)
    at <- function(beta) {
        s <- sums(drop(exp(d$X %*% beta)))
        zbar <- s$S1 / s$S0
        list(s = s, zbar = zbar,
             info = matrix(colSums(ev$D * matrix(s$S2, E) / s$S0), p, p) - crossprod(zbar, ev$D * zbar))
    }
    for (step in 1:50) {
        a <- at(beta)
        score <- colSums(ev$w * d$X[ev$rows, , drop = FALSE]) - colSums(ev$D * a$zbar)
        delta <- tryCatch(solve(a$info, score), error = function(e)
            ketumo_stop("ketumo_not_converged", "cens.weights = \"all\": the information matrix is singular"))
        beta <- beta + delta
        if (max(abs(delta)) <= 1e-10 * max(1, max(abs(beta)))) {
            a <- at(beta)
            return(list(beta = beta, sums = a$s, zbar = a$zbar, info = a$info, steps = step))
        }
    }
    ketumo_stop("ketumo_not_converged", "cens.weights = \"all\": the coefficients did not converge in 50 Newton-Raphson steps")
}

# Per subject m, sum_p W[p, ] Q_m(tau_p) over the points p (rows of W, at
# times tau in strata ps) of m's stratum: the move of the estimate whose
# derivatives in the cumulative censoring hazard at tau are W, by m's
# censoring martingale (n x ncol(W), per unit of m's weight).  Exchanging
# the sums, sum_v q_m(v) B(v) with B(v) the sum of the points that see v.
# km$curves hold, per stratum, the times u, the censoring risk-set size Y
# (for a Cox model the sum of c rc) and the weighted censorings dN; rho
# the risk scores rc of the censoring Cox model (NULL: 1), which multiply
# the term of m's time at risk.
all_weights_pairing <- function(d, km, left, tau, ps, W, rho = NULL)
{
    out <- matrix(0, length(d$time), ncol(W))
    for (k in seq_len(km$S) - 1L) {
        cv <- km$curves[[k + 1L]]
        v <- which(cv$dN > 0)
        mine <- which(km$s == k)
        if (!length(v) || !length(mine)) next
        pts <- which(ps == k)
        # B(v) = sum of the points with tau >= v (right) or tau > v (left)
        o <- pts[order(tau[pts])]
        cumW <- rbind(matrix(apply(W[o, , drop = FALSE], 2, function(x) rev(cumsum(rev(x)))), ncol = ncol(W)), 0)
        from <- if (left) findInterval(cv$u[v], tau[o]) + 1L
                else findInterval(cv$u[v], tau[o], left.open = TRUE) + 1L
        B <- cumW[from, , drop = FALSE]
        lost <- rbind(0, apply(B * (cv$dN[v] / cv$Y[v]^2), 2, cumsum))
        lost <- matrix(lost, ncol = ncol(W))
        at <- findInterval(d$time[mine], cv$u[v])
        term <- -lost[at + 1L, , drop = FALSE] * (if (is.null(rho)) 1 else rho[mine])
        cens <- d$code[mine] == 0L
        if (any(cens)) {
            j <- match(d$time[mine][cens], cv$u[v])
            term[cens, ] <- term[cens, , drop = FALSE] + B[j, , drop = FALSE] / cv$Y[v][j]
        }
        out[mine, ] <- term
    }
    out
}

# The largest n x E influence matrix a fit with cens.weights = "all" keeps
# (one gigabyte).
all_weights_cells <- 2^27

# Fits with cens.weights = "all" on the sorted prepared data; the raw
# result in the standard form of the engines (R/engine.R), with both
# influences stored.  The censoring model (all_weights_km(), or
# all_weights_cox() for a Cox model) gives each event's weight, and, once
# the event times are known, the weighted sums and the influences.
fit_all_weights <- function(prepared)
{
    left <- identical(prepared$cens.ties, "left")
    # the subjects of weight 0, in no sum, are left out (their influence
    # rows 0), so that no curve or risk set has a time of weight 0 only
    kept <- if (is.null(prepared$weights)) seq_len(prepared$n) else which(prepared$weights > 0)
    X <- column_matrix_of(prepared$X)
    d <- list(time = prepared$time[kept], code = prepared$code[kept], X = X[kept, , drop = FALSE],
              c = if (is.null(prepared$weights)) rep(1, prepared$n) else as.double(prepared$weights[kept]))
    strata <- if (!is.null(prepared$strata)) match(prepared$strata[kept], sort(unique(prepared$strata[kept]))) - 1L
    cm <- if (prepared$pc > 0L) all_weights_cox(d, prepared$Zc[kept, , drop = FALSE], strata, left)
          else all_weights_km(d$time, d$code, strata, d$c, left)
    ev1 <- which(d$code == 1L)
    w1 <- d$c[ev1] * cm$event_weight(ev1)
    keep <- w1 > 0
    ev1 <- ev1[keep]
    w1 <- w1[keep]
    te <- sort(unique(d$time[ev1]))
    e_of <- match(d$time[ev1], te)
    ev <- list(rows = ev1, w = w1, e = e_of, D = as.double(tapply(w1, factor(e_of, seq_along(te)), sum)))
    all_weights_size(prepared, length(te))
    at <- cm$at_events(d, te)
    nt <- all_weights_newton(d, at$sums, ev)
    dL <- ev$D / nt$sums$S0
    out <- list(beta = nt$beta, converged = TRUE, cens_det_flag = NA_real_, status = integer(0),
                messages = "", event_time = te, cum_haz = cumsum(dL),
                gamma = cm$gamma, gamma_var = cm$omega_inv)
    if (!prepared$variance) return(out)
    infl <- at$influence(ev, nt, dL, prepared$cens.correction)
    rows <- function(M) {
        all <- matrix(0, prepared$n, ncol(M))
        all[kept, ] <- M
        all
    }
    out$beta_if <- rows(infl$beta_if)
    out$beta_var <- colSums(infl$beta_if^2)
    out$cum_haz_if <- rows(infl$hazard_if)
    out$cum_haz_se <- sqrt(colSums(infl$hazard_if^2))
    out
}

# Stops when a fit would keep more than all_weights_cells numbers in one
# subjects x event times matrix: the stored hazard influence, and with a
# Cox censoring model the weights themselves.
all_weights_size <- function(prepared, E)
{
    if (as.double(prepared$n) * E <= all_weights_cells) return(invisible())
    what <- sprintf("%d subjects times %d event times is more than %g numbers", prepared$n, E,
                    all_weights_cells)
    if (prepared$pc > 0L)
        stop(call. = FALSE, sprintf("cens.weights = \"all\" computes the weights of a Cox censoring model as a matrix of the subjects by the event times, and %s", what))
    if (prepared$variance)
        stop(call. = FALSE, sprintf("cens.weights = \"all\" keeps the influence of each subject on the hazard at each event time, and %s; fit with variance = FALSE for the estimates alone", what))
    invisible()
}

# The regression design as a matrix (prepare_fit() may keep its columns
# as a list).
column_matrix_of <- function(X)
{
    if (is.list(X)) X <- do.call(cbind, X)
    storage.mode(X) <- "double"
    X
}

# The influence of each subject (rows, times its weight) on the
# coefficients (n x p) and on the cumulative hazard at every event time
# (n x E): the terms at fixed weights and, with the correction, the move
# of the weights by each subject's censoring martingale
# (all_weights_pairing) at the event times (event-free subjects and
# events) and at the competing subjects' own times.
all_weights_influence <- function(d, km, ginv, ev, te, nt, dL, left, correction)
{
    n <- length(d$time)
    p <- ncol(d$X)
    E <- length(te)
    r <- drop(exp(d$X %*% nt$beta))
    zbar <- nt$zbar
    q <- dL / nt$sums$S0
    k_own <- findInterval(d$time, te)
    comp <- d$code == 2L & km$Gown > 0
    cw <- ifelse(comp, d$c * r / ifelse(comp, km$Gown, 1), 0)
    PL0 <- c(0, cumsum(dL))
    PL1 <- rbind(0, apply(dL * zbar, 2, cumsum))
    Mq <- c(0, cumsum(q))
    # at fixed weights
    psi <- matrix(0, n, p)
    psi[ev$rows, ] <- ev$w * (d$X[ev$rows, , drop = FALSE] - zbar[ev$e, , drop = FALSE])
    D <- matrix(0, n, E)
    D[cbind(ev$rows, ev$e)] <- ev$w / nt$sums$S0[ev$e]
    D <- t(apply(D, 1, cumsum))
    for (k in seq_len(km$S) - 1L) {
        mine <- which(km$s == k)
        P0 <- c(0, cumsum(ginv[, k + 1L] * dL))
        P1 <- rbind(0, apply(ginv[, k + 1L] * dL * zbar, 2, cumsum))
        Pq <- c(0, cumsum(ginv[, k + 1L] * q))
        at <- k_own[mine] + 1L
        psi[mine, ] <- psi[mine, ] - d$c[mine] * r[mine] *
            (d$X[mine, , drop = FALSE] * P0[at] - P1[at, , drop = FALSE])
        D[mine, ] <- D[mine, , drop = FALSE] - d$c[mine] * r[mine] *
            matrix(Pq[outer(at, seq_len(E) + 1L, pmin)], length(mine))
    }
    Acomp <- -cw * (d$X * (PL0[E + 1L] - PL0[k_own + 1L]) -
                    sweep(-PL1[k_own + 1L, , drop = FALSE], 2, PL1[E + 1L, ], "+"))
    psi <- psi + Acomp
    Hcomp <- -cw * pmax(outer(-Mq[k_own + 1L], Mq[-1L], "+"), 0)
    D <- D + Hcomp
    if (correction) {
        S <- km$S
        es <- rep(seq_len(S) - 1L, each = E)
        etau <- rep(te, S)
        alpha <- matrix(0, E * S, p)
        hpts <- matrix(0, E * S, E)
        ev_s <- km$s[ev$rows]
        for (k in seq_len(S) - 1L) {
            rows <- k * E + seq_len(E)
            mine <- ev_s == k
            devz <- matrix(0, E, p)
            dev <- numeric(E)
            if (any(mine)) {
                em <- ev$e[mine]
                rs <- rowsum(cbind(1, d$X[ev$rows[mine], , drop = FALSE] - zbar[em, , drop = FALSE]) *
                             d$c[ev$rows[mine]], em)
                at <- as.integer(rownames(rs))
                dev[at] <- rs[, 1L]
                devz[at, ] <- rs[, -1L]
            }
            A0 <- nt$sums$A0[, k + 1L]
            A1 <- matrix(nt$sums$A1[, , k + 1L], E)
            alpha[rows, ] <- ginv[, k + 1L] * (devz - dL * (A1 - zbar * A0))
            hpts[rows, ] <- outer(ginv[, k + 1L] * (dev - dL * A0) / nt$sums$S0, seq_len(E),
                                  function(a, b) a) * outer(seq_len(E), seq_len(E), "<=")
        }
        cs <- which(comp)
        tau <- c(etau, d$time[cs])
        ps <- c(es, km$s[cs])
        psi <- psi + d$c * all_weights_pairing(d, km, left, tau, ps, rbind(alpha, Acomp[cs, , drop = FALSE]))
        D <- D + d$c * all_weights_pairing(d, km, left, tau, ps, rbind(hpts, Hcomp[cs, , drop = FALSE]))
    }
    B <- psi %*% solve(nt$info)
    F <- PL1[-1L, , drop = FALSE]
    list(beta_if = B, hazard_if = D - B %*% t(F))
}

# The weights of the risk sets: "competing" (today's, 1 while event-free,
# G_j(t) / G_j(X_j) after a competing event) or "all" (see above).
cens_weights_choice <- function(cens.weights)
{
    bad <- "'cens.weights' must be \"competing\" or \"all\""
    if (!is.character(cens.weights) || !length(cens.weights) || anyNA(cens.weights))
        stop(call. = FALSE, bad)
    tryCatch(match.arg(cens.weights, c("competing", "all")),
             error = function(e) stop(call. = FALSE, bad))
}

# cens.weights = "all" is fitted, with every censoring model, for
# independent subjects followed from time 0, with or without sampling
# weights; anything else is refused by name.
check_all_weights_design <- function(cens.weights, engine, pc, cluster, entry, frequency,
                                     propensity, rstrata = FALSE)
{
    if (cens.weights != "all") return(invisible())
    if (engine == "reference")
        stop(call. = FALSE, "the reference engine fits the weights of its recorded results only (cens.weights = \"competing\"); use engine = \"scalable\" for cens.weights = \"all\"")
    used <- c(clusters = !is.null(cluster),
              `delayed entry` = !is.null(entry), `frequency weights` = frequency,
              `a propensity model` = propensity, `strata in the regression` = rstrata)
    if (any(used))
        stop(call. = FALSE, sprintf("cens.weights = \"all\" is fitted for independent subjects followed from time 0 (with or without sampling weights), and this fit has %s",
                                    paste(names(used)[used], collapse = " and ")))
    invisible()
}

# The fits with cens.weights = "all": computed in double precision in R
# by running sums (all_weights.R), every influence stored.
all_weights_adapter <- function()
    list(label = "scalable (double precision; censoring weights for every subject, cens.weights = \"all\")",
         fit = fit_all_weights, complete = function(raw, prepared) raw,
         advice = "", stores_influence = TRUE,
         as_fitted = identity, event_times = identity,
         hazard_influence = function(fit, event_index) fit$cum_haz_if[, event_index, drop = FALSE],
         hazard_moments = stored_hazard_moments,
         coefficient_influence = function(fit) NULL,
         bands_budgeted = FALSE)
