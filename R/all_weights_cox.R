# cens.weights = "all" with a Cox model of the censoring times (see
# all_weights.R): G_i(t) = exp(-rc_i Lc_s(t)), rc_i = exp(zc_i' gamma) and
# Lc_s the Breslow hazard of i's stratum, so that an event-free subject
# at risk at t_e weighs exp(rc_i Lc_s(t_e)), a competing subject after
# its time exp(rc_i Lc_s(X_j)) and an event exp(rc_i Lc_s(t_i)), each
# hazard after the censorings at its time or at its left limit.
#
# The weights vary with the subject and the time, and are computed here
# as n x E matrices (subjects by event times); the fit's stored hazard
# influence is of that size anyway.  The variance adds, to the terms at
# fixed weights, the move of log w_i(tau) = rc_i Lc_s(tau) by subject m's
# weight: through the Breslow hazard at fixed gamma, rc_i Q_m(tau)
# (all_weights_pairing() with Y = sum c rc and rho = rc), and through
# gamma, H_i(tau)' Omega^-1 Uc_m, with
#   H_i(tau) = rc_i (zc_i Lc_s(tau) - Zc_s(tau)),  Zc_s(tau) = sum_{u seen at tau} zcbar_s(u) dLc_s(u),
# Uc_m the censoring score residual of m and Omega the censoring model's
# information.

# The censoring Cox model: gamma (survival::coxph, Breslow ties: the
# censorings are its events, the subjects with times at or after u its
# risk set at u), the stratum curves (times u, Y = sum c rc, dN, dLc, Lc,
# Zc), the information Omega, the score residuals Uc (n x pc, per unit
# weight), and the functions of the model (as all_weights_km()).
all_weights_cox <- function(d, Zc, strata, left)
{
    Zc <- as.matrix(Zc)
    storage.mode(Zc) <- "double"
    pc <- ncol(Zc)
    S <- if (is.null(strata)) 1L else max(strata) + 1L
    s <- if (is.null(strata)) rep(0L, length(d$time)) else strata
    y <- survival::Surv(d$time, d$code == 0L)
    strata <- survival::strata  # found by the formula, whose special it is
    cfit <- survival::coxph(if (S > 1L) y ~ Zc + strata(s) else y ~ Zc, weights = d$c,
                            ties = "breslow", robust = FALSE,
                            control = survival::coxph.control(eps = 1e-14, iter.max = 100,
                                                              toler.chol = 1e-15))
    gamma <- unname(stats::coef(cfit))
    if (anyNA(gamma))
        stop(call. = FALSE, "cens.weights = \"all\": the censoring Cox model could not be fitted (aliased or constant censoring covariates)")
    rc <- drop(exp(Zc %*% gamma))
    curves <- lapply(seq_len(S) - 1L, function(k) {
        mine <- s == k
        u <- sort(unique(d$time[mine]))
        f <- factor(d$time[mine], u)
        back <- function(x) rev(cumsum(rev(as.double(tapply(x, f, sum)))))
        Y <- back(d$c[mine] * rc[mine])
        Y1 <- vapply(seq_len(pc), function(j) back(d$c[mine] * rc[mine] * Zc[mine, j]), numeric(length(u)))
        Y1 <- matrix(Y1, length(u))
        dN <- as.double(tapply(d$c[mine] * (d$code[mine] == 0L), f, sum))
        dLc <- dN / Y
        list(u = u, Y = Y, dN = dN, dLc = dLc, Lc = cumsum(dLc),
             zcbar = Y1 / Y, Zc = matrix(apply(Y1 / Y * dLc, 2, cumsum), length(u)))
    })
    # Lc_s and Zc_s after the censorings at the times at or before t, or
    # (seen = "left") before t
    seen_at <- function(k, t, open) {
        cv <- curves[[k + 1L]]
        at <- findInterval(t, cv$u, left.open = open)
        list(L = c(0, cv$Lc)[at + 1L], Z = rbind(0, cv$Zc)[at + 1L, , drop = FALSE])
    }
    # per subject: Lc and Zc at its own time as its weight sees it, and as
    # its censoring martingale ends (after the censorings there)
    own <- list(L = numeric(length(s)), Z = matrix(0, length(s), pc),
                Lend = numeric(length(s)), Zend = matrix(0, length(s), pc))
    for (k in seq_len(S) - 1L) {
        mine <- which(s == k)
        a <- seen_at(k, d$time[mine], left)
        b <- seen_at(k, d$time[mine], FALSE)
        own$L[mine] <- a$L
        own$Z[mine, ] <- a$Z
        own$Lend[mine] <- b$L
        own$Zend[mine, ] <- b$Z
    }
    Uc <- matrix(0, length(s), pc)
    for (k in seq_len(S) - 1L) {
        mine <- which(s == k)
        cv <- curves[[k + 1L]]
        at <- match(d$time[mine], cv$u)
        cens <- d$code[mine] == 0L
        Uc[mine, ] <- cens * (Zc[mine, , drop = FALSE] - cv$zcbar[at, , drop = FALSE]) -
            rc[mine] * (Zc[mine, , drop = FALSE] * own$Lend[mine] - own$Zend[mine, , drop = FALSE])
    }
    cm <- list(S = S, s = s, curves = curves, rc = rc, Zc = Zc, gamma = gamma,
               omega_inv = unname(cfit$var), Uc = Uc, own = own, left = left)
    cm$Gown <- exp(-rc * own$L)
    cm$event_weight <- function(rows) exp(rc[rows] * own$L[rows])
    cm$at_events <- function(d, te) all_weights_cox_at(d, cm, te, seen_at)
    cm
}

# The weights of the Cox model at the event times te (n x E: V the
# weights, AR at risk, CA after a competing event, Lt and Zt the hazard
# and its Zc at the time each weight is taken), with the weighted sums
# and the influences.
all_weights_cox_at <- function(d, cm, te, seen_at)
{
    n <- length(d$time)
    E <- length(te)
    pc <- ncol(cm$Zc)
    AR <- outer(d$time, te, ">=")
    CA <- outer(d$time, te, "<") & d$code == 2L
    Lt <- matrix(0, n, E)
    Zt <- lapply(seq_len(pc), function(j) matrix(0, n, E))
    for (k in seq_len(cm$S) - 1L) {
        mine <- which(cm$s == k)
        a <- seen_at(k, te, cm$left)
        Lt[mine, ] <- rep(a$L, each = length(mine))
        for (j in seq_len(pc)) Zt[[j]][mine, ] <- rep(a$Z[, j], each = length(mine))
    }
    Lt <- AR * Lt + CA * cm$own$L
    for (j in seq_len(pc)) Zt[[j]] <- AR * Zt[[j]] + CA * cm$own$Z[, j]
    V <- (AR | CA) * exp(cm$rc * Lt)
    p <- ncol(d$X)
    prods <- d$X[, rep(seq_len(p), p), drop = FALSE] * d$X[, rep(seq_len(p), each = p), drop = FALSE]
    list(sums = function(r) {
             cr <- d$c * r
             list(S0 = colSums(V * cr), S1 = crossprod(V, cr * d$X),
                  S2 = array(crossprod(V, cr * prods), c(E, p, p)))
         },
         influence = function(ev, nt, dL, correction)
             all_weights_cox_influence(d, cm, te, list(V = V, AR = AR, CA = CA, Lt = Lt, Zt = Zt),
                                       ev, nt, dL, correction))
}

# The influences (all_weights_influence() for the Cox model): a_i(e) =
# c_i V_ie (dN_ie - r_i dL_e) (z_i - zbar_e) the derivative of the score
# in log w_i(e), b_i(e) = c_i V_ie (dN_ie - r_i dL_e) / S0_e that of the
# hazard increment at e; both paired with the censoring martingales.
all_weights_cox_influence <- function(d, cm, te, w, ev, nt, dL, correction)
{
    n <- length(d$time)
    E <- length(te)
    p <- ncol(d$X)
    r <- drop(exp(d$X %*% nt$beta))
    zbar <- nt$zbar
    S0 <- nt$sums$S0
    dN <- matrix(0, n, E)
    dN[cbind(ev$rows, ev$e)] <- 1
    R <- d$c * w$V * (dN - r * rep(dL, each = n))
    Rb <- R / rep(S0, each = n)
    psi <- d$X * rowSums(R) - R %*% zbar
    D <- t(apply(Rb, 1, cumsum))
    if (correction) {
        rho <- cm$rc
        ARR <- w$AR * R * rho
        CAR <- w$CA * R * rho
        ARb <- w$AR * Rb * rho
        CARb <- w$CA * Rb * rho
        S <- cm$S
        alpha <- matrix(0, E * S, p)
        hpts <- matrix(0, E * S, E)
        below <- outer(seq_len(E), seq_len(E), "<=")
        for (k in seq_len(S) - 1L) {
            mine <- cm$s == k
            rows <- k * E + seq_len(E)
            alpha[rows, ] <- crossprod(ARR[mine, , drop = FALSE], d$X[mine, , drop = FALSE]) -
                colSums(ARR[mine, , drop = FALSE]) * zbar
            hpts[rows, ] <- colSums(ARb[mine, , drop = FALSE]) * below
        }
        cs <- which(d$code == 2L)
        Acomp <- d$X[cs, , drop = FALSE] * rowSums(CAR[cs, , drop = FALSE]) - CAR[cs, , drop = FALSE] %*% zbar
        Hcomp <- t(apply(CARb[cs, , drop = FALSE], 1, cumsum))
        if (length(cs) == 1L) Hcomp <- matrix(Hcomp, 1L)
        tau <- c(rep(te, S), d$time[cs])
        ps <- c(rep(seq_len(S) - 1L, each = E), cm$s[cs])
        psi <- psi + d$c * all_weights_pairing(d, cm, cm$left, tau, ps, rbind(alpha, Acomp), rho)
        D <- D + d$c * all_weights_pairing(d, cm, cm$left, tau, ps, rbind(hpts, Hcomp), rho)
        # through gamma: H_i(tau) = rc_i (zc_i Lt - Zt)
        pc <- ncol(cm$Zc)
        G <- matrix(0, p, pc)
        GH <- matrix(0, E, pc)
        for (j in seq_len(pc)) {
            Hj <- rho * (cm$Zc[, j] * w$Lt - w$Zt[[j]])
            G[, j] <- colSums(d$X * rowSums(R * Hj)) - colSums(zbar * colSums(R * Hj))
            GH[, j] <- cumsum(colSums(Rb * Hj))
        }
        v <- cm$Uc %*% cm$omega_inv
        psi <- psi + d$c * v %*% t(G)
        D <- D + d$c * v %*% t(GH)
    }
    B <- psi %*% solve(nt$info)
    F <- apply(dL * zbar, 2, cumsum)
    list(beta_if = B, hazard_if = D - B %*% t(matrix(F, E)))
}
