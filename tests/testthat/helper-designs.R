# An oracle of the Fine-Gray risk sets with case weights and delayed entry,
# written from the estimator's definitions with R's own arithmetic: the
# counting-process data set whose weighted Cox fit (Breslow ties) is the
# Fine-Gray fit.  A subject is at risk on (entry, time]; after a competing
# event at X_j it stays in the risk set of every later event time t of the
# cause of interest with the weight
#     w_j * G_j(t) / G_j(X_j) * H_s(t) / H_s(X_j),
# G_j the censoring survival (Kaplan-Meier or Breslow-Cox, within the
# censoring stratum s, censorings at t counted in G(t), subjects failing at
# a censoring time still in its risk set) and H_s the reverse-time
# product-limit estimate of P(entry < t) within s.

# Censoring hazard increments of one stratum: at each distinct censoring
# time v of the subjects `idx`, the weighted number censored at v over the
# weighted risk-score sum of those with entry < v <= time.
#   entry, time, status, w, risk   per-subject vectors (risk = exp(gamma'z),
#                                  1 for Kaplan-Meier)
# Returns list(v, dl), v ascending.
dg_censoring_steps <- function(idx, entry, time, status, w, risk)
{
    v <- sort(unique(time[idx][status[idx] == 0 & w[idx] > 0]))
    dl <- vapply(v, function(u) {
        at_risk <- idx[entry[idx] < u & time[idx] >= u]
        sum(w[idx][time[idx] == u & status[idx] == 0]) / sum(w[at_risk] * risk[at_risk])
    }, 0)
    list(v = v, dl = dl)
}

# The truncation model: for each subject j a function of t giving
# log H_s(t) in j's censoring stratum s, the sum over the distinct entry
# times u >= t of s of log(1 - a(u) / N(u)), a(u) the weight entering at u,
# N(u) the weight with entry <= u < time (those entering at u are not at
# risk at u, hence u = t belongs to the product).
dg_truncation_model <- function(entry, time, w, strata)
{
    curves <- lapply(sort(unique(strata)), function(s) {
        idx <- which(strata == s & w > 0)
        u <- sort(unique(entry[idx]))
        f <- vapply(u, function(x) {
            a <- sum(w[idx][entry[idx] == x])
            N <- sum(w[idx][entry[idx] <= x & time[idx] > x])
            log1p(-a / N)
        }, 0)
        list(u = u, tail = c(rev(cumsum(rev(f))), 0))
    })
    names(curves) <- sort(unique(strata))
    function(j, t) {
        cv <- curves[[as.character(strata[j])]]
        cv$tail[findInterval(t, cv$u, left.open = TRUE) + 1L]
    }
}

# The censoring model: list(logG, steps, gamma), logG(j, t) giving
# log G_j(t) for subject j in its stratum, steps the hazard increments of
# each stratum (dg_censoring_steps()), gamma the Cox coefficients.  Zc =
# NULL is Kaplan-Meier; otherwise gamma comes from coxph() of the
# censoring times on Zc (weighted, Breslow, delayed risk sets, a baseline
# hazard in each stratum), unless given.
dg_censoring_model <- function(entry, time, status, w, strata, Zc, gamma = NULL)
{
    n <- length(time)
    risk <- rep(1, n)
    if (!is.null(Zc) && is.null(gamma)) {
        pos <- w > 0
        cd <- data.frame(entry, time, cens = status == 0, s = strata, w)[pos, ]
        cd$Zc <- Zc[pos, , drop = FALSE]
        f <- if (length(unique(strata)) > 1L) Surv(entry, time, cens) ~ Zc + strata(s)
             else Surv(entry, time, cens) ~ Zc
        environment(f) <- list2env(list(Surv = survival::Surv, strata = survival::strata))
        cfit <- survival::coxph(f, data = cd, weights = w, ties = "breslow", control = dg_control())
        gamma <- unname(coef(cfit))
    }
    if (!is.null(Zc)) risk <- exp(drop(Zc %*% gamma))
    steps <- lapply(sort(unique(strata)), function(s)
        dg_censoring_steps(which(strata == s), entry, time, status, w, risk))
    names(steps) <- sort(unique(strata))
    logG <- function(j, t) {
        st <- steps[[as.character(strata[j])]]
        k <- findInterval(t, st$v) + 1L
        if (is.null(Zc)) c(0, cumsum(log1p(-st$dl)))[k]
        else -risk[j] * c(0, cumsum(st$dl))[k]
    }
    list(logG = logG, steps = steps, gamma = gamma)
}

# The counting-process expansion.
#   time, status   exit times and codes (0 censored, 1 event of interest,
#                  2 competing event)
#   entry          entry times (NULL: none, every subject at risk from the
#                  start); entry < time
#   w              case weights >= 0 (NULL: 1); zero-weight subjects are
#                  left out, as they are of every sum
#   strata         censoring strata (NULL: one)
#   Zc             censoring covariates (NULL: Kaplan-Meier)
#   gamma          censoring Cox coefficients (NULL: fitted by coxph())
# Returns a data frame (id, start, stop, status 0/1, weight): one row
# (entry, time] per subject, then for each competing-event subject one
# piece per later event time t, (previous event time or X_j, t], with its
# weight; attribute "gamma" the censoring Cox coefficients.
dg_expand <- function(time, status, entry = NULL, w = NULL, strata = NULL, Zc = NULL,
                      gamma = NULL)
{
    n <- length(time)
    truncated <- !is.null(entry)
    if (!truncated) entry <- rep(min(0, time) - 1, n)
    if (is.null(w)) w <- rep(1, n)
    if (is.null(strata)) strata <- rep(1L, n)
    if (!is.null(Zc)) Zc <- as.matrix(Zc)
    cens <- dg_censoring_model(entry, time, status, w, strata, Zc, gamma)
    if (truncated) logH <- dg_truncation_model(entry, time, w, strata)
    ev <- sort(unique(time[status == 1 & w > 0]))
    pieces <- lapply(which(status == 2 & w > 0), function(j) {
        t <- ev[ev > time[j]]
        if (!length(t)) return(NULL)
        logw <- cens$logG(j, t) - cens$logG(j, time[j])
        if (truncated) logw <- logw + logH(j, t) - logH(j, time[j])
        data.frame(id = j, start = c(time[j], t[-length(t)]), stop = t, status = 0,
                   weight = w[j] * exp(logw))
    })
    keep <- which(w > 0)
    base <- data.frame(id = keep, start = entry[keep], stop = time[keep],
                       status = as.numeric(status[keep] == 1), weight = w[keep])
    out <- do.call(rbind, c(list(base), pieces))
    out <- out[out$weight > 0, ]
    rownames(out) <- NULL
    attr(out, "gamma") <- cens$gamma
    out
}

# The expansion with the covariate columns of `X` (one row per subject)
# attached to every row of the subject.
dg_with_covariates <- function(ex, X)
    cbind(ex, as.data.frame(X)[ex$id, , drop = FALSE], row.names = NULL)

# The weighted Cox fit of the expansion: the Fine-Gray coefficients.
dg_coxph <- function(ex, X)
{
    d <- dg_with_covariates(ex, X)
    f <- stats::reformulate(colnames(X), quote(survival::Surv(start, stop, status)))
    survival::coxph(f, data = d, weights = weight, ties = "breslow", control = dg_control())
}

# coxph() iterated to the last digits, so that it is not the tolerance
# that limits the agreements, and with times equal only when equal as
# doubles (timefix would merge times closer than 1.5e-8 relative).
dg_control <- function() survival::coxph.control(eps = 1e-11, iter.max = 50, timefix = FALSE)

# Breslow increments of the expansion at each event time t at the
# coefficients beta: the weighted events at t over the weighted risk-score
# sum of the rows with start < t <= stop (beta = NULL: no covariates).
dg_breslow <- function(ex, X = NULL, beta = NULL)
{
    r <- if (is.null(beta)) rep(1, nrow(ex)) else exp(drop(as.matrix(X)[ex$id, , drop = FALSE] %*% beta))
    ev <- sort(unique(ex$stop[ex$status == 1]))
    dl <- vapply(ev, function(t)
        sum(ex$weight[ex$status == 1 & ex$stop == t]) /
            sum((ex$weight * r)[ex$start < t & ex$stop >= t]), 0)
    data.frame(time = ev, dlambda = dl)
}

# The Aalen-Johansen cumulative incidence of cause 1 from survfit() at the
# times `at` (weighted, delayed entry when `entry` is given).
dg_aalen_johansen <- function(time, status, at, entry = NULL, w = NULL)
{
    if (is.null(w)) w <- rep(1, length(time))
    state <- factor(status, 0:2)
    id <- seq_along(time)
    sf <- if (is.null(entry)) survival::survfit(survival::Surv(time, state) ~ 1, weights = w,
                                                timefix = FALSE)
          else survival::survfit(survival::Surv(entry, time, state) ~ 1, weights = w, id = id,
                                 timefix = FALSE)
    s <- summary(sf, times = at, extend = TRUE)
    s$pstate[, match("1", s$states)]
}

# survival::mgus2 on the age scale: entry at the age at diagnosis, exit at
# that age plus the follow-up in years; progression (PCM) is the event of
# interest (status 1), death before it the competing event (2).  Columns
# named as dg_simulate()'s: x1 male, x2 haemoglobin, zc creatinine, g age
# 65 or more, w a case weight in 0.5 ... 2 that cycles with the row.
# `distinct` moves each exit by a different small fraction of a day, so
# that no censoring time equals a failure time.  Sorted by exit.
dg_mgus_age <- function(distinct = FALSE)
{
    d <- survival::mgus2
    d <- d[stats::complete.cases(d[, c("hgb", "creat")]), ]
    etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
    d <- data.frame(entry = d$age, exit = d$age + etime / 12,
                    status = ifelse(d$pstat == 1, 1, 2 * d$death),
                    x1 = as.numeric(d$sex == "M"), x2 = d$hgb, zc = d$creat,
                    g = as.integer(d$age >= 65), w = 0.5 + (seq_len(nrow(d)) %% 7) / 4)
    if (distinct) d$exit <- d$exit + seq_len(nrow(d)) / (1e3 * nrow(d))
    d <- d[order(d$exit), ]
    d$id <- seq_len(nrow(d))
    rownames(d) <- NULL
    d
}

# Simulated competing-risks data with ties everywhere: integer exit times
# (censorings at half-integers when `half_censor`, so that no censoring
# time equals a failure time), integer entry times depending on the
# stratum g, covariates x1 (binary) and x2, censoring covariate zc, case
# weights w (two decimals, `zeros` of them zero).  Sorted by exit.
dg_simulate <- function(n, seed, half_censor = FALSE, zeros = 0L)
{
    set.seed(seed)
    g <- rbinom(n, 1, 0.5)
    x1 <- rbinom(n, 1, 0.4)
    x2 <- round(rnorm(n), 1)
    zc <- round(rnorm(n), 1)
    tf <- ceiling(rexp(n, 0.12 * exp(0.5 * x1 - 0.3 * x2)))
    cause <- 1 + rbinom(n, 1, 0.45)
    tc <- ceiling(rexp(n, 0.06 * exp(0.4 * zc + 0.5 * g))) - if (half_censor) 0.5 else 0
    exit <- pmin(tf, tc)
    status <- ifelse(tc < tf, 0, cause)
    entry <- floor(runif(n, 0, 3 + 4 * g))
    w <- round(runif(n, 0.3, 2), 2)
    w[sample.int(n, zeros)] <- 0
    d <- data.frame(entry, exit, status, x1, x2, zc, g, w)[entry < exit, ]
    d <- d[order(d$exit), ]
    d$id <- seq_len(nrow(d))
    rownames(d) <- NULL
    d
}
