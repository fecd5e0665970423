# Empirical influence of each subject on the Fine-Gray estimates, obtained
# by differentiating the estimator numerically in that subject's case
# weight.  The estimator is written from its definition with case weights
# c_i (all 1 at the fit), and subject i's influence is d estimate / d c_i
# at c = 1, by central differences.  Held at its c = 1 fit, the censoring
# model gives the uncorrected influence; refitted with the perturbed
# weights, the corrected one.  The standard errors are then
# sqrt(sum_i IF_i^2), the variance matrix crossprod(IF).  The one
# linearisation on offer, and only on request, is the Nelson-Aalen form of
# the product-limit estimator's variation (nd_censoring).
#
# The censoring model is a weighted product-limit estimator (no censoring
# covariates) or a weighted Cox model with Breslow baseline hazard (with
# them), within strata when strata are given.  Both are written as one
# weighted counting-process fit whose "times" are the pairs (stratum,
# distinct time): a subject is at risk only in the columns of its own
# stratum, so stratification needs no code of its own.

# The data in subject-by-distinct-time form.  time: observed times (ties
# are intended); status: 0 censored, 1 the event of interest, 2 a
# competing event; Z: n x p covariates; Zc: n x pc censoring covariates
# (NULL: product-limit censoring survival); strata: NULL or a vector of
# stratum labels; entry: NULL or entry times (at risk on (entry, time]).
# Every matrix below is n x K (K distinct times) or n x SK (S strata times
# K times, stratum-major).  Several rows per subject: each row its own
# line of every matrix, the rows that another row of their subject
# follows with status -1 (at risk only), and enters FALSE for the rows
# that follow another (no entry of the entry distribution; NULL: every
# row enters).  rstrata: NULL or the regression stratum of each row, whose
# risk sets are then the pairs (regression stratum, distinct time), as the
# censoring model's are, stratum-major (reg_cols picks them from the n x K
# matrices) and event_cols the pairs with an event.
nd_data <- function(time, status, Z, Zc = NULL, strata = NULL, entry = NULL, enters = NULL,
                    rstrata = NULL)
{
    n <- length(time)
    ut <- sort(unique(time))
    K <- length(ut)
    s <- if (is.null(strata)) rep(1L, n) else as.integer(factor(strata))
    S <- max(s)
    at_risk <- outer(time, ut, ">=")
    if (!is.null(entry)) at_risk <- at_risk & outer(entry, ut, "<")
    at_time <- outer(time, ut, "==")
    in_stratum <- outer(s, rep(seq_len(S), each = K), "==")
    spread <- rep(seq_len(K), S)
    event <- at_time & status == 1
    r <- if (is.null(rstrata)) rep(1L, n) else as.integer(factor(rstrata))
    in_reg <- outer(r, rep(seq_len(max(r)), each = K), "==")
    reg_cols <- rep(seq_len(K), max(r))
    event_cols <- which(colSums(event[, reg_cols, drop = FALSE] & in_reg) > 0)
    list(n = n, K = K, S = S, strata = s, ut = ut, time = time, entry = entry,
         R = max(r), in_reg = in_reg, reg_cols = reg_cols,
         event_time = ut[reg_cols][event_cols],
         enters = if (is.null(enters)) rep(TRUE, n) else enters,
         trunc = matrix(1, n, K),
         Z = as.matrix(Z),
         Zc = if (is.null(Zc)) matrix(0, n, 0L) else as.matrix(Zc),
         product_limit = is.null(Zc),
         at_risk = at_risk,
         # a competing event before the distinct time keeps the subject in
         # the risk set with its censoring-survival ratio as weight
         after_competing = outer(time, ut, "<") & status > 1,
         own = max.col(at_time, ties.method = "first"),
         event = event,
         event_cols = event_cols,
         cens_risk = at_risk[, spread, drop = FALSE] & in_stratum,
         cens_event = (at_time & status == 0)[, spread, drop = FALSE] & in_stratum)
}

# Weighted risk-set sums of a counting-process fit.  W: n x C risk-set
# weights; Z: n x q covariates; b: q coefficients.  Returns the weighted
# risk scores E (n x C), their column sums S0 and the weighted means zbar
# (C x q).
nd_sums <- function(W, Z, b)
{
    E <- W * drop(exp(Z %*% b))
    S0 <- colSums(E)
    list(E = E, S0 = S0, zbar = crossprod(E, Z) / S0)
}

# Solves the weighted partial-likelihood score equation
#   U(b) = sum_col sum_j D[j, col] (z_j - zbar_col(b)) = 0
# by Newton-Raphson from `b` until the largest step is below 1e-12.
# W: n x C risk-set weights; D: n x C weighted event counts (an event's
# column must have positive S0); Z: n x q with q >= 1.
nd_solve <- function(W, D, Z, b)
{
    d <- colSums(D)
    use <- d > 0
    for (iter in 1:100) {
        s <- nd_sums(W, Z, b)
        zbar <- s$zbar[use, , drop = FALSE]
        score <- drop(crossprod(Z, rowSums(D)) - crossprod(zbar, d[use]))
        a <- drop(s$E[, use, drop = FALSE] %*% (d[use] / s$S0[use]))
        info <- crossprod(Z * a, Z) - crossprod(zbar, zbar * d[use])
        step <- solve(info, score)
        b <- b + step
        if (max(abs(step)) < 1e-12) return(b)
    }
    stop("Newton-Raphson did not converge")
}

# Breslow-type hazard increments sum_j D[j, col] / S0_col (0 where no event).
nd_increments <- function(D, S0)
{
    d <- colSums(D)
    ifelse(d > 0, d / S0, 0)
}

# The censoring survival of every subject at every distinct time (n x K)
# under case weights cw, its cumulative hazard L (n x K) and the censoring
# coefficients gamma (refitted from `gamma`).  Censorings at a time count
# in the survival at that time, or with left = TRUE only in the survival
# after it (both taken at their left limits, G(t-) and L(t-)).  The
# survival is the product-limit
# estimate or, for the Cox model, exp(-L); given `along`, an earlier
# result, it is instead along$G * exp(along$L - L): the earlier survival
# moved as exp(-L) moves, which for a Cox model is its own value and for
# the product-limit estimate the Nelson-Aalen form of its variation.
nd_censoring <- function(data, cw, gamma, along = NULL, left = FALSE)
{
    W <- cw * data$cens_risk
    D <- cw * data$cens_event
    if (ncol(data$Zc)) gamma <- nd_solve(W, D, data$Zc, gamma)
    s <- nd_sums(W, data$Zc, gamma)
    dL <- matrix(nd_increments(D, s$S0), data$K, data$S)
    per_subject <- function(M) t(matrix(M, data$K))[data$strata, , drop = FALSE]
    L <- per_subject(apply(dL, 2, cumsum)) * drop(exp(data$Zc %*% gamma))
    G <- if (data$product_limit) per_subject(apply(1 - dL, 2, cumprod)) else exp(-L)
    if (left) {
        G <- cbind(1, G[, -data$K, drop = FALSE])
        L <- cbind(0, L[, -data$K, drop = FALSE])
    }
    if (!is.null(along)) G <- along$G * exp(along$L - L)
    list(G = G, L = L, gamma = gamma)
}

# The Fine-Gray estimates under case weights cw with censoring survival G:
# beta from the weighted estimating equation (Newton from `beta`), and the
# baseline cumulative subdistribution hazard at the event times.  A
# subject weighs G_j(t) / G_j(T_j) after its competing event at T_j, 1
# while under observation, and nothing once its survival estimate is 0.
# all = TRUE (cens.weights = "all"): every weight and event divided by
# G_j(t), so that a subject weighs 1 / G_j(t) while under observation
# and 1 / G_j(T_j) after its competing event.
nd_fine_gray <- function(data, cw, G, beta, all = FALSE)
{
    own <- G[cbind(seq_len(data$n), data$own)]
    ratio <- G / ifelse(own > 0, own, Inf) * data$trunc
    positive <- G > 0
    W <- cw * (data$at_risk * positive + data$after_competing * ratio)
    D <- cw * data$event * positive
    if (all) {
        W <- W / ifelse(positive, G, Inf)
        D <- D / ifelse(positive, G, Inf)
    }
    W <- W[, data$reg_cols, drop = FALSE] * data$in_reg
    D <- D[, data$reg_cols, drop = FALSE] * data$in_reg
    beta <- nd_solve(W, D, data$Z, beta)
    dL <- matrix(nd_increments(D, nd_sums(W, data$Z, beta)$S0), data$K, data$R)
    list(beta = beta, hazard = apply(dL, 2, cumsum)[data$event_cols])
}

# With delayed entry, H_s(u_k) / H_s(X_j) for every subject j and distinct
# time u_k (n x K): H_s the product-limit estimate in reverse time of the
# entry distribution of j's stratum, H_s(u) = prod over entry values
# v >= u of (1 - a(v) / N(v)), a(v) the weight entering at v (rows that
# enter) and N(v) the weight with entry <= v < time, at case weights cw.
nd_truncation <- function(data, cw)
{
    H <- function(s, u) {
        mine <- data$strata == s
        v <- sort(unique(data$entry[mine & data$enters]))
        a <- vapply(v, function(x) sum(cw[mine & data$enters & data$entry == x]), 0)
        N <- vapply(v, function(x) sum(cw[mine & data$entry <= x & data$time > x]), 0)
        vapply(u, function(x) prod((1 - a / N)[v >= x]), 0)
    }
    at <- t(vapply(seq_len(data$S), function(s) H(s, data$ut), numeric(data$K)))
    own <- vapply(seq_len(data$n), function(i) H(data$strata[i], data$time[i]), 0)
    at[data$strata, , drop = FALSE] / own
}

# Each subject's influence on beta (n x p) and on the baseline hazard at
# the event times (n x nevent), by central differences of step h in its
# case weight.  censoring: "refit" refits the censoring model with the
# perturbed weights (the corrected influence), "fixed" keeps its c = 1 fit
# (the uncorrected one), "nelson-aalen" moves the c = 1 survival as
# exp(-cumulative hazard) does (nd_censoring's `along`).  Also returns the
# estimates at c = 1 and the event times.  weights: base case weights
# (NULL: all 1), which the estimator's case weights multiply, so that the
# derivative in c_i is w_i times the one in w_i: the subject's weighted
# influence.  With entry, the truncation factors are refitted with the
# perturbed weights (truncation = "refit", the exact product-limit
# estimate) or held at their estimate at the base weights ("fixed").
# ties: "left" takes every censoring survival at its left limit
# (nd_censoring).  id: the subject of each row (NULL: each row its own),
# whose rows' weights move together, the influences coming one row per
# subject in the order of their first rows.  rstrata: regression strata,
# the hazard then coming stratum after stratum at each one's event times
# (event_time).  all: the weights of cens.weights = "all" (nd_fine_gray).
# Other arguments as nd_data().
nd_influence <- function(time, status, Z, Zc = NULL, strata = NULL,
                         censoring = c("refit", "fixed", "nelson-aalen"), h = 1e-5,
                         weights = NULL, entry = NULL, truncation = c("refit", "fixed"),
                         ties = c("right", "left"), id = NULL, enters = NULL, rstrata = NULL,
                         all = FALSE)
{
    censoring <- match.arg(censoring)
    truncation <- match.arg(truncation)
    left <- match.arg(ties) == "left"
    data <- nd_data(time, status, Z, Zc, strata, entry, enters, rstrata)
    if (is.null(id)) id <- seq_len(data$n)
    base <- if (is.null(weights)) rep(1, data$n) else weights
    if (!is.null(entry)) data$trunc <- nd_truncation(data, base)
    cens1 <- nd_censoring(data, base, numeric(ncol(data$Zc)), left = left)
    fit1 <- nd_fine_gray(data, base, cens1$G, numeric(ncol(data$Z)), all)
    estimate <- function(cw) {
        G <- switch(censoring,
                    fixed = cens1$G,
                    refit = nd_censoring(data, cw, cens1$gamma, left = left)$G,
                    `nelson-aalen` = nd_censoring(data, cw, cens1$gamma, along = cens1,
                                                  left = left)$G)
        if (!is.null(entry) && truncation == "refit") data$trunc <- nd_truncation(data, cw)
        unlist(nd_fine_gray(data, cw, G, fit1$beta, all))
    }
    p <- length(fit1$beta)
    IF <- t(vapply(unique(id), function(subject) {
        i <- id == subject
        up <- down <- base
        up[i] <- base[i] * (1 + h)
        down[i] <- base[i] * (1 - h)
        (estimate(up) - estimate(down)) / (2 * h)
    }, numeric(p + length(data$event_cols))))
    list(beta = fit1$beta, hazard = fit1$hazard, event_time = data$event_time,
         beta_if = IF[, seq_len(p), drop = FALSE],
         hazard_if = IF[, -seq_len(p), drop = FALSE])
}

# A competing-risks data set on a grid of times, so that events of both
# causes and censorings tie, with covariates x1 (normal) and x2 (binary)
# for the regression and w (normal) for the censoring model.  The two
# strata g differ in their mix of x1 and x2 and in their censoring: rare
# and rising with w in "a", frequent, falling with w and rising with x1
# in "b".  Follow-up ends after time 4, with a last visit at 4.5, so that
# the risk sets stay large up to the last event.
nd_simulate <- function(n, seed)
{
    set.seed(seed)
    g <- sample(c("a", "b"), n, replace = TRUE)
    x1 <- stats::rnorm(n, ifelse(g == "a", -0.5, 0.5))
    x2 <- stats::rbinom(n, 1, ifelse(g == "a", 0.2, 0.8))
    w <- stats::rnorm(n)
    cause <- 1L + (stats::runif(n) > stats::plogis(-0.3 + 0.6 * x1 - 0.5 * x2))
    event_time <- stats::rexp(n, ifelse(cause == 1L, 0.25 * exp(0.4 * x1), 0.5 * exp(0.3 * x2)))
    cens_time <- stats::rexp(n, ifelse(g == "a", 0.1 * exp(0.8 * w), 0.5 * exp(-0.5 * w + 0.4 * x1)))
    first <- pmin(event_time, cens_time)
    ended <- first > 4
    data.frame(time = ifelse(ended, 4.5, ceiling(10 * first) / 10),
               status = ifelse(event_time <= cens_time & !ended, cause, 0L),
               x1 = x1, x2 = x2, w = w, g = g)
}

# The standard error of the cumulative incidence F = 1 - exp(-L0 exp(x'beta))
# at the k-th event time for covariate row x, by the delta method from the
# influences of nd_influence(): IF_F = exp(-L0 r) r (IF_L0 + L0 x'IF_beta),
# r = exp(x'beta).
nd_cif_se <- function(infl, k, x)
{
    L0 <- infl$hazard[k]
    r <- exp(sum(x * infl$beta))
    sqrt(sum((exp(-L0 * r) * r * (infl$hazard_if[, k] + L0 * drop(infl$beta_if %*% x)))^2))
}

# Largest relative difference of a variance matrix V from V0, each entry
# measured against sqrt(V0_aa V0_bb); and of a vector a from b, entrywise.
nd_rel_var <- function(V, V0) max(abs(V - V0) / sqrt(outer(diag(V0), diag(V0))))
nd_rel <- function(a, b) max(abs(a / b - 1))

# An early, a middle and the last event time, and the covariate rows of
# the predictions.
nd_pick <- function(infl) unique(ceiling(length(infl$event_time) * c(0.2, 0.5, 1)))
nd_rows <- data.frame(x1 = c(-1, 0.8), x2 = c(0, 1))

# Relative differences of a fit's variance, its hazard standard errors at
# nd_pick() and its predicted cumulative incidence's standard errors at the
# middle and last of those times, from the ones of the influences `infl`.
nd_discrepancy <- function(fit, infl)
{
    pick <- nd_pick(infl)
    k <- pick[-1L]
    se <- predict(fit, nd_rows, times = infl$event_time[k])$se
    delta <- outer(k, seq_len(nrow(nd_rows)),
                   Vectorize(function(a, j) nd_cif_se(infl, a, unlist(nd_rows[j, ]))))
    c(var = nd_rel_var(vcov(fit), crossprod(infl$beta_if)),
      hazard_se = nd_rel(fit$basehaz$se[pick], sqrt(colSums(infl$hazard_if[, pick, drop = FALSE]^2))),
      cif_se = nd_rel(unname(se), delta))
}
