# The Aalen-Johansen estimates of cif(), group by group, with one of two
# variances: Aalen's delta-method variance, for unweighted right-censored
# data (incidence_variance), or the infinitesimal jackknife, the sum of
# the squared weighted influences of the subjects, for every design
# (influence_variance).

# The estimates of every group and wanted cause (positions among
# `labels`), stacked in one data frame (group, cause, time, est, var).
# subjects: from cif_subjects(); influence: TRUE for the infinitesimal
# jackknife, FALSE for Aalen's variance.  One warning names the groups
# whose risk set empties before their last event (with delayed entry).
incidence_estimates <- function(subjects, wanted, labels, influence)
{
    rows <- split(seq_along(subjects$time), subjects$group)
    weights <- subjects$weights
    curves <- list()
    emptied <- character()
    for (g in levels(subjects$group)) {
        i <- rows[[g]]
        # a subject of weight 0 is in no sum
        if (!is.null(weights)) i <- i[weights[i] > 0]
        one <- list(entry = subjects$entry[i], time = subjects$time[i], index = subjects$index[i],
                    weight = if (is.null(weights)) rep(1, length(i)) else weights[i])
        est <- group_incidence(one, wanted, length(labels), influence)
        if (!is.null(attr(est, "emptied")))
            emptied <- c(emptied, sprintf("%s at time %s", g, format(attr(est, "emptied"))))
        for (j in seq_along(wanted)) {
            n <- nrow(est[[j]])
            curves[[length(curves) + 1L]] <- data.frame(group = rep(g, n), cause = rep(labels[wanted[j]], n),
                                                        est[[j]], stringsAsFactors = FALSE)
        }
    }
    if (length(emptied))
        warning(call. = FALSE, sprintf("every subject at risk has an event, and subjects enter later, in group %s: the Aalen-Johansen estimate stays at its value from then on and leaves the later events out",
                                       paste(emptied, collapse = "; group ")))
    do.call(rbind, curves)
}

# Aalen-Johansen estimate of the cumulative incidence of the causes
# `wanted` within one group, with its variance, at the times where the
# cause has events:
#   F_k(t) = sum over event times t_j <= t of S(t_j-) d_kj / Y_j,
# S the Kaplan-Meier estimate of being free of every cause, Y_j the
# (weighted) number at risk and d_kj the (weighted) number of events of
# cause k at t_j.
# one: the group's entry times (or NULL), exit times, cause indices and
# weights (all positive).  Returns one data frame (time, est, var) per
# wanted cause, with attribute "emptied" the time at which S reaches 0
# when events follow it.
group_incidence <- function(one, wanted, ncause, influence)
{
    counts <- if (influence) weighted_counts(one, ncause)
              else stratum_counts(one$time, one$index, rep(1L, length(one$time)), 1L, ncause)
    if (is.null(counts))
        return(rep(list(data.frame(time = numeric(), est = numeric(), var = numeric())), length(wanted)))
    Y <- c(counts$at_risk)
    all_events <- c(counts$all)
    h <- all_events / Y
    # the weighted sums may round a hazard of 1 (no survivor) to a hair off
    h[counts$everyone] <- 1
    S <- cumprod(1 - h)
    S_before <- c(1, S[-length(S)])
    zero <- match(0, S)
    curves <- lapply(wanted, function(k) {
        d <- c(counts$events[[k]])
        jump <- S_before * d / Y
        F <- cumsum(jump)
        v <- if (influence) influence_variance(one, counts$at, Y, jump, d / Y, h, S_before, S, F, k)
             else incidence_variance(jump, S_before, S, hazard_variance(d, Y), hazard_variance(all_events - d, Y))
        keep <- d > 0 & S_before > 0
        data.frame(time = counts$at[keep], est = F[keep], var = v[keep])
    })
    if (!is.na(zero) && zero < length(S)) attr(curves, "emptied") <- counts$at[zero]
    curves
}

# The counts of one stratum, or one group, at the distinct times `at` of
# events of any cause (sorted): at_risk (times x groups, the number with
# time >= t), events (one times x groups matrix per cause) and all (their
# sum), as doubles, whose products do not overflow.  NULL when there is
# no event.  time, index: the subjects' times (sorted, for speed) and
# cause indices (0 censored); group: integer codes 1 ... K.
stratum_counts <- function(time, index, group, K, ncause)
{
    ev <- index > 0L
    if (!any(ev)) return(NULL)
    at <- distinct_sorted(time[ev])
    J <- length(at)
    # a subject is at risk at the first `last` of the times
    last <- findInterval(time, at)
    leaving <- matrix(tabulate(last + 1L + (J + 1L) * (group - 1L), (J + 1L) * K), J + 1L, K)
    at_risk <- vapply(seq_len(K), function(r) sum(leaving[, r]) - cumsum(leaving[seq_len(J), r]), numeric(J))
    cell <- last[ev] + J * (group[ev] - 1L) + J * K * (index[ev] - 1L)
    tab <- as.numeric(tabulate(cell, nbins = J * K * ncause))
    events <- lapply(seq_len(ncause), function(k) matrix(tab[(k - 1L) * J * K + seq_len(J * K)], J, K))
    list(at = at, at_risk = matrix(at_risk, J, K), events = events, all = Reduce(`+`, events))
}

# The distinct values of x, sorted.
distinct_sorted <- function(x)
{
    if (is.unsorted(x)) return(sort(unique(x)))
    x[c(TRUE, x[-1L] != x[-length(x)])]
}

# Unbiased binomial estimate of the variance of a hazard increment d / Y,
# d (Y - d) / ((Y - 1) Y^2); d / Y^2 where a single subject is at risk.
hazard_variance <- function(d, Y)
{
    v <- d * (Y - d) / (pmax(Y - 1, 1) * Y^2)
    one <- !(Y > 1)
    v[one] <- d[one] / pmax(Y[one], 1)^2
    v
}

# Aalen's variance of the estimate (unweighted right-censored data): the
# delta-method variance of F_k(t) as a function of the cause-specific
# hazard increments of cause k and of all other causes together, taken as
# uncorrelated, each with the unbiased binomial variance
# (hazard_variance).  The derivative with respect to the increment at t_j
# is S(t_j-) (1 - r_j) for cause k and -S(t_j-) r_j for the others, with
# r_j = (F_k(t) - F_k(t_j)) / S(t_j), so that
#   var F_k(t) = sum_{t_j <= t} S(t_j-)^2 [(1 - r_j)^2 v_kj + r_j^2 v_oj].
# With x_j = F(t) - F(t_j) and q_j = S(t_j-) / S(t_j) (0 once S is 0,
# when no later jump exists), the sum is
#   sum S(t_j-)^2 v_k - 2 sum S(t_j-) q_j v_k x_j + sum q_j^2 (v_k + v_o) x_j^2.
# Each x_j grows by the next jump of F, so the last two sums are carried
# forward by cumulative sums of non-negative terms, which loses no digits
# to cancellation within them; one pass gives the variance at every time.
# jump: the increments of F; S_before, S: survival before and after each
# time; v_k, v_o: the hazard-increment variances of the cause and the rest.
incidence_variance <- function(jump, S_before, S, v_k, v_o)
{
    lag <- function(x) c(0, x[-length(x)])
    q <- S_before / pmax(S, .Machine$double.xmin)
    q[!(S > 0)] <- 0
    cross_weight <- lag(cumsum(S_before * q * v_k))
    square_weight <- lag(cumsum(q^2 * (v_k + v_o)))
    first_power <- lag(cumsum(jump * square_weight))
    cross <- cumsum(jump * cross_weight)
    square <- cumsum(2 * jump * first_power + jump^2 * square_weight)
    # rounding may leave a zero variance a hair below zero
    pmax(cumsum(S_before^2 * v_k) - 2 * cross + square, 0)
}

# The weighted counts of one group at the distinct times `at` of its
# events: at_risk, the sum of the weights of the subjects at risk at t
# (entry < t <= exit), events (one vector per cause) and all, their sum,
# and everyone: TRUE where every subject at risk has an event.  NULL when
# the group has no event.  one: as for group_incidence, sorted by exit
# time.
weighted_counts <- function(one, ncause)
{
    time <- one$time
    w <- one$weight
    ev <- one$index > 0L
    if (!any(ev)) return(NULL)
    at <- distinct_sorted(time[ev])
    J <- length(at)
    pos <- findInterval(time[ev], at)
    exit_before <- findInterval(at, time, left.open = TRUE)
    at_risk <- rev(cumsum(rev(w)))[exit_before + 1L]
    n_risk <- length(time) - exit_before
    if (!is.null(one$entry)) {
        # the subjects that enter at t or later are not yet at risk
        oe <- order(one$entry)
        entry_before <- findInterval(at, one$entry[oe], left.open = TRUE)
        at_risk <- at_risk - c(rev(cumsum(rev(w[oe]))), 0)[entry_before + 1L]
        n_risk <- entry_before - exit_before
    }
    sums <- bin_sums(w[ev], pos + J * (one$index[ev] - 1L), J * ncause)
    events <- lapply(seq_len(ncause), function(k) sums[(k - 1L) * J + seq_len(J)])
    list(at = at, at_risk = at_risk, events = events, all = Reduce(`+`, events),
         everyone = tabulate(pos, J) == n_risk)
}

# Sums of the rows of x (a vector or a matrix) within each of the bins
# 1 ... nbins: a vector or an nbins-row matrix, zero in empty bins.
bin_sums <- function(x, bin, nbins)
{
    x <- as.matrix(x)
    out <- matrix(0, nbins, ncol(x))
    if (length(bin)) out[sort(unique(bin)), ] <- rowsum(x, bin, reorder = TRUE)
    if (ncol(out) == 1L) c(out) else out
}

# Infinitesimal-jackknife variance of the estimate of cause k at every
# event time t_m of the group: V_m = sum_i w_i^2 U_i(t_m)^2, U_i the
# derivative of F_k(t_m) in subject i's weight w_i.  With dM_kj, dM_j
# subject i's increments N_kj - R_j h_kj and N_j - R_j h_j of the cause-k
# and all-cause counting processes (R_j: at risk at t_j),
#   U_i(t_m) = sum_{j <= m} a_j dM_kj + (F_j - F_m) b_j dM_j,
# a_j = S(t_j-) / Y_j, b_j = a_j / S(t_j) (0 where S is 0, after which
# every F_k and every U_i stays constant).  Step by step, with
# B_i(t_m) = sum_{j <= m} b_j dM_j,
#   U_i(t_m) = U_i(t_{m-1}) - dF_m B_i(t_{m-1}) + a_m dM_km,
#   B_i(t_m) = B_i(t_{m-1}) + b_m dM_m,
# for every subject (dM is 0 off the risk set), so that the sums over all
# subjects T_UU = V, T_UB and T_BB of w^2 U^2, w^2 U B and w^2 B^2 follow
# from their values at t_{m-1}, the sums M_U, M_B of w^2 U and w^2 B over
# the risk set and those over the subjects with an event at t_m.  The
# sums are of the influences themselves, so that no digits are lost to
# offsets that late entrants share with the rest; each subject's own U
# and B, needed where it has an event or leaves, come from the cumulative
# sums HAC of a h_k + b F h and HB of b h (influence_parts).
# one: as for group_incidence; at: the event times; Y: the numbers at
# risk; jump, hk, h: the increments of F and the hazard increments of
# cause k and of all causes; S_before, S, F: survival before and after
# each time and the estimate.
influence_variance <- function(one, at, Y, jump, hk, h, S_before, S, F, k)
{
    J <- length(at)
    lag <- function(x) c(0, x[-J])
    a <- S_before / Y
    b <- a / S
    b[!(S > 0)] <- 0
    x <- influence_parts(one, at, a, b, hk, h, F, k)
    M0 <- cumsum(x$enter) - lag(cumsum(x$leave[, 1L]))
    M_B <- cumsum(b * (x$event[, 1L] - h * M0) - x$leave[, 3L])
    M_B_before <- lag(M_B)
    M_U <- cumsum(a * (x$cause[, 1L] - hk * M0) - jump * M_B_before - x$leave[, 2L])
    M_U_shear <- lag(M_U) - jump * M_B_before
    T_BB <- cumsum(2 * b * (x$event[, 3L] - h * M_B_before) + b^2 * (h^2 * M0 + (1 - 2 * h) * x$event[, 1L]))
    T_BB_before <- lag(T_BB)
    T_UB <- cumsum(b * (x$event[, 2L] - h * M_U_shear) + a * (x$cause[, 3L] - hk * M_B_before) +
                   a * b * ((1 - h) * x$cause[, 1L] - hk * x$event[, 1L] + hk * h * M0) -
                   jump * T_BB_before)
    T_UU <- cumsum(2 * a * (x$cause[, 2L] - hk * M_U_shear) + a^2 * (hk^2 * M0 + (1 - 2 * hk) * x$cause[, 1L]) -
                   2 * jump * lag(T_UB) + jump^2 * T_BB_before)
    # rounding may leave a zero variance a hair below zero
    pmax(T_UU, 0)
}

# The subjects' parts of influence_variance(), summed over the subjects
# in bins of event times (bin_sums): enter, the sum of w^2 of those whose
# risk set begins at t_m; leave, the sums of w^2 (1, U, B) at t_m of those
# who leave after it; event and cause, the sums of w^2 (1, U', B) over
# those with an event of any cause, of cause k, at t_m, U' = U(t_{m-1}) -
# dF_m B(t_{m-1}) and B = B(t_{m-1}) their values before its increments.
# A subject at risk from after the p-th to the q-th event time has
#   B(t_m) = -(HB(m) - HB(p)) and U(t_m) = -(HAC(m) - HAC(p)) + F_m (HB(m) - HB(p))
# for m < q, and at t_q the increments b (N - h) and a (N_k - h_k).
influence_parts <- function(one, at, a, b, hk, h, F, k)
{
    J <- length(at)
    HAC <- c(0, cumsum(a * hk + b * F * h))
    HB <- c(0, cumsum(b * h))
    p <- if (is.null(one$entry)) integer(length(one$time)) else findInterval(one$entry, at)
    q <- findInterval(one$time, at)
    # subjects with no event time in (entry, exit] have no influence
    on <- q > p
    p <- p[on]
    q <- q[on]
    w2 <- one$weight[on]^2
    ev <- one$index[on] > 0L
    evk <- one$index[on] == k
    B_before <- HB[p + 1L] - HB[q]
    U_shear <- HAC[p + 1L] - HAC[q] - F[q] * B_before
    B <- B_before + b[q] * (ev - h[q])
    U <- U_shear + a[q] * (evk - hk[q])
    list(enter = bin_sums(w2, p + 1L, J),
         leave = bin_sums(w2 * cbind(1, U, B), q, J),
         event = bin_sums((w2 * cbind(1, U_shear, B_before))[ev, , drop = FALSE], q[ev], J),
         cause = bin_sums((w2 * cbind(1, U_shear, B_before))[evk, , drop = FALSE], q[evk], J))
}
