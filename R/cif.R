# Nonparametric cumulative incidence: the Aalen-Johansen estimate of the
# cumulative incidence of each cause within each group, with its variance,
# and Gray's K-sample test of equal cumulative incidence of a cause across
# the groups, optionally stratified; see man/cif.Rd.  The work is split in
# three: the model frame, status codes and groups (cif_frame, cif_status,
# cif_groups), the estimates of each group (group_incidence), and the test
# of each cause (gray_test, summing gray_stratum over the strata), followed
# by the methods.
cif <- function(formula, data, cause = NULL, cencode = 0, strata = NULL,
                rho = 0, subset, na.action)
{
    call <- match.call()
    if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
        stop(call. = FALSE, "'formula' must be Surv(time, status) ~ group, or Surv(time, status) ~ 1 for a single group")
    if (!is.numeric(rho) || length(rho) != 1L || !is.finite(rho))
        stop(call. = FALSE, "'rho' must be a single finite number")
    mf <- cif_frame(call, formula, parent.frame())
    if (!nrow(mf))
        stop(call. = FALSE, "no subjects are left after 'subset' and 'na.action'")
    resp <- response_parts(stats::model.response(mf))
    if (any(!is.finite(resp$time) | resp$time < 0))
        stop(call. = FALSE, "the times in Surv(time, status) must be finite and not negative")
    codes <- cif_status(resp$status, resp$levels, cencode)
    wanted <- cif_causes(cause, codes)
    group <- cif_groups(mf)
    # the argument `strata` is never evaluated here: model.frame() did it
    test_strata <- mf[["(strata)"]]
    test_strata <- if (is.null(test_strata)) factor(rep(1L, nrow(mf)))
                   else droplevels(as.factor(test_strata))

    estimates <- incidence_estimates(resp$time, codes$index, group, wanted, codes$labels)
    tests <- if (nlevels(group) > 1L)
        gray_tests(resp$time, codes$index, group, test_strata, wanted, codes$labels, rho)

    events <- table(factor(group, levels(group)),
                    factor(codes$index, seq_along(codes$labels), codes$labels))
    structure(list(
        estimates = estimates,
        tests = tests,
        groups = levels(group),
        causes = codes$labels[wanted],
        n = c(table(group)),
        events = events[, wanted, drop = FALSE],
        last_time = c(tapply(resp$time, group, max)),
        cencode = cencode,
        strata = if (is.null(call$strata)) NULL else paste(deparse(call$strata), collapse = ""),
        nstrata = nlevels(test_strata),
        rho = rho,
        call = call,
        na.action = attr(mf, "na.action")),
        class = "cif")
}

# The model frame of the response, the grouping variables and the strata.
# Surv() is this package's fg_surv(), evaluated in an environment that sees
# everything the formula's environment sees; `strata` reaches
# model.frame() as an extra variable, so that subset and na.action treat
# it as they treat the formula's variables (it comes back as "(strata)").
cif_frame <- function(call, formula, env)
{
    fenv <- new.env(parent = environment(formula))
    fenv$Surv <- fg_surv
    environment(formula) <- fenv
    if (is.null(call$strata)) call$strata <- NULL
    mf <- call[c(1L, match(c("data", "subset", "na.action", "strata"), names(call), 0L))]
    mf$formula <- formula
    mf$drop.unused.levels <- TRUE
    mf[[1L]] <- quote(stats::model.frame)
    eval(mf, env)
}

# The groups: the levels of the right-hand side's variable, or of the
# crossing of its variables; a single group "all" for ~ 1.
cif_groups <- function(mf)
{
    skip <- c(attr(attr(mf, "terms"), "response"), match("(strata)", names(mf), 0L))
    vars <- names(mf)[-skip]
    if (!length(vars)) return(factor(rep("all", nrow(mf))))
    g <- if (length(vars) == 1L) mf[[vars]]
         else interaction(mf[vars], drop = TRUE, sep = ", ", lex.order = TRUE)
    droplevels(as.factor(g))
}

# Status to cause indices: 0 for a censored subject, j for the j-th cause.
# The causes are the status values other than cencode that occur, in
# increasing order, or the levels of a factor status other than cencode
# that occur, in the order of the levels.  Returns list(index, labels).
cif_status <- function(status, levels, cencode)
{
    if (length(cencode) != 1L || is.na(cencode))
        stop(call. = FALSE, "'cencode' must be a single value")
    if (is.null(levels)) {
        censored <- suppressWarnings(as.numeric(cencode))
        if (is.na(censored))
            stop(call. = FALSE, "with a numeric status, 'cencode' must be a number")
        if (any(!is.finite(status)))
            stop(call. = FALSE, "the status values must be finite")
        values <- sort(unique(status[status != censored]))
        index <- match(status, values, nomatch = 0L)
        labels <- as.character(values)
    } else {
        if (!as.character(cencode) %in% levels)
            stop(call. = FALSE, sprintf("'cencode' (%s) is not a level of the status factor (%s)",
                                        cencode, paste(levels, collapse = ", ")))
        observed <- levels[status]
        labels <- levels[levels != cencode & levels %in% observed]
        index <- match(observed, labels, nomatch = 0L)
    }
    if (!length(labels))
        stop(call. = FALSE, "the data have no event: every status is the censoring code")
    list(index = index, labels = labels)
}

# Positions among the causes of the data of the causes asked for (all of
# them when `cause` is NULL).
cif_causes <- function(cause, codes)
{
    if (is.null(cause)) return(seq_along(codes$labels))
    if (!length(cause) || anyNA(cause))
        stop(call. = FALSE, "'cause' must be NULL or status values")
    pos <- match(as.character(cause), codes$labels)
    if (anyNA(pos))
        stop(call. = FALSE, sprintf("cause %s has no event in the data (its causes: %s)",
                                    as.character(cause)[is.na(pos)][1L],
                                    paste(codes$labels, collapse = ", ")))
    unique(pos)
}

# Counts at the distinct times `at` (sorted): the number at risk, with time
# >= t, and the number of events of each of the ncause causes at t.
# time, index: the subjects' times and cause indices (0 censored).
# Returns list(at_risk, events = length(at) x ncause matrix).
event_counts <- function(time, index, ncause, at)
{
    J <- length(at)
    at_risk <- length(time) - findInterval(at, sort(time), left.open = TRUE)
    ev <- index > 0L
    cell <- (index[ev] - 1L) * J + match(time[ev], at)
    list(at_risk = at_risk,
         events = matrix(tabulate(cell, nbins = J * ncause), J, ncause))
}

# The estimates of every group and wanted cause (positions among
# `labels`), stacked in one data frame (group, cause, time, est, var).
incidence_estimates <- function(time, index, group, wanted, labels)
{
    curves <- list()
    for (g in levels(group)) {
        in_g <- group == g
        est <- group_incidence(time[in_g], index[in_g], length(labels))
        for (k in wanted) {
            n <- nrow(est[[k]])
            curves[[length(curves) + 1L]] <- data.frame(group = rep(g, n), cause = rep(labels[k], n),
                                                        est[[k]], stringsAsFactors = FALSE)
        }
    }
    do.call(rbind, curves)
}

# Unbiased binomial estimate of the variance of a hazard increment d / Y,
# d (Y - d) / ((Y - 1) Y^2); d / Y^2 where a single subject is at risk.
hazard_variance <- function(d, Y)
{
    ifelse(Y > 1, d * (Y - d) / (pmax(Y - 1, 1) * Y^2), d / pmax(Y, 1)^2)
}

# Aalen-Johansen estimate of the cumulative incidence of every cause within
# one group, with its variance, at the times where the cause has events:
#   F_k(t) = sum over event times t_j <= t of S(t_j-) d_kj / Y_j,
# S the Kaplan-Meier estimate of being free of every cause.  The variance
# is the delta-method (Aalen) variance of F_k(t) as a function of the
# cause-specific hazard increments of cause k and of all other causes
# together, taken as uncorrelated, each with the unbiased binomial
# variance (hazard_variance).  The derivative with respect to the
# increment at t_j is S(t_j-) (1 - r_j) for cause k and -S(t_j-) r_j for
# the others, with r_j = (F_k(t) - F_k(t_j)) / S(t_j), so that
#   var F_k(t) = sum_{t_j <= t} S(t_j-)^2 [(1 - r_j)^2 v_kj + r_j^2 v_oj].
# time, index: the group's times and cause indices (0 censored).
# Returns one data frame (time, est, var) per cause.
group_incidence <- function(time, index, ncause)
{
    at <- sort(unique(time[index > 0L]))
    counts <- event_counts(time, index, ncause, at)
    Y <- counts$at_risk
    all_events <- rowSums(counts$events)
    S <- cumprod(1 - all_events / Y)
    S_before <- c(1, S[-length(S)])
    lapply(seq_len(ncause), function(k) {
        d <- counts$events[, k]
        jump <- S_before * d / Y
        v <- incidence_variance(jump, S_before, S, hazard_variance(d, Y),
                                hazard_variance(all_events - d, Y))
        keep <- d > 0
        data.frame(time = at[keep], est = cumsum(jump)[keep], var = v[keep])
    })
}

# The variance sum of group_incidence at every event time, in one pass.
# With x_j = F(t) - F(t_j) and q_j = S(t_j-) / S(t_j) (0 once S is 0, when
# no later jump exists), the sum is
#   sum S(t_j-)^2 v_k - 2 sum S(t_j-) q_j v_k x_j + sum q_j^2 (v_k + v_o) x_j^2.
# Each x_j grows by the next jump of F, so the last two sums are carried
# forward by cumulative sums of non-negative terms, which loses no digits
# to cancellation within them.
# jump: the increments of F; S_before, S: survival before and after each
# time; v_k, v_o: the hazard-increment variances of the cause and the rest.
incidence_variance <- function(jump, S_before, S, v_k, v_o)
{
    lag <- function(x) c(0, x[-length(x)])
    q <- ifelse(S > 0, S_before / pmax(S, .Machine$double.xmin), 0)
    cross_weight <- lag(cumsum(S_before * q * v_k))
    square_weight <- lag(cumsum(q^2 * (v_k + v_o)))
    first_power <- lag(cumsum(jump * square_weight))
    cross <- cumsum(jump * cross_weight)
    square <- cumsum(2 * jump * first_power + jump^2 * square_weight)
    # rounding may leave a zero variance a hair below zero
    pmax(cumsum(S_before^2 * v_k) - 2 * cross + square, 0)
}

# Gray's test for each of the causes `wanted` (positions among `labels`),
# one row per cause; one warning names the groups a test had to leave out,
# another the causes whose statistic is undefined (NA).
gray_tests <- function(time, index, group, strata, wanted, labels, rho)
{
    rows <- lapply(wanted, function(k) gray_test(time, index, group, strata, k, rho))
    left_out <- vapply(rows, function(x) paste(attr(x, "left_out"), collapse = ", "), "")
    if (any(nzchar(left_out)))
        warning(call. = FALSE, paste0("Gray's test leaves out the groups without information: ",
            paste(sprintf("%s for cause %s", left_out[nzchar(left_out)],
                          labels[wanted][nzchar(left_out)]), collapse = "; "),
            " (never at risk at an event time of the cause together with another group)"))
    out <- data.frame(cause = labels[wanted], do.call(rbind, rows), stringsAsFactors = FALSE)
    if (anyNA(out$stat))
        warning(call. = FALSE, sprintf("Gray's test of cause %s is undefined (NA): fewer than two groups carry information, or the covariance is singular",
                                       paste(out$cause[is.na(out$stat)], collapse = ", ")))
    out
}

# Gray's test that the cumulative incidence of cause k is the same in every
# group: the scores and their covariance summed over the strata, and the
# statistic z' V^-1 z on the groups that carry information (a group never
# at risk at a time of the cause together with another group has a zero
# score and a zero row of V),
# with its chi-square degrees of freedom and p-value.
# Returns data.frame(stat, df, p.value), the groups left out as attribute
# "left_out".
gray_test <- function(time, index, group, strata, k, rho)
{
    K <- nlevels(group)
    z <- numeric(K)
    V <- matrix(0, K, K)
    for (s in levels(strata)) {
        in_s <- strata == s
        part <- gray_stratum(time[in_s], index[in_s], group[in_s], k, rho)
        z <- z + part$score
        V <- V + part$covariance
    }
    informative <- which(diag(V) > 0)
    df <- length(informative) - 1L
    stat <- p.value <- NA_real_
    if (df >= 1L) {
        use <- informative[-length(informative)]
        # a covariance that is singular even without the groups that carry
        # no information leaves the statistic undefined
        stat <- tryCatch(drop(crossprod(z[use], solve(V[use, use, drop = FALSE], z[use]))),
                         error = function(e) NA_real_)
        p.value <- stats::pchisq(stat, df, lower.tail = FALSE)
    }
    structure(data.frame(stat = stat, df = max(df, 0L), p.value = p.value),
              left_out = setdiff(levels(group), levels(group)[informative]))
}

# Scores and covariance of Gray's test within one stratum, at the distinct
# times of events of any cause.  In group r, Y_r is the number at risk,
# S_r the Kaplan-Meier estimate of being free of every cause and
# F_r the group's cumulative incidence of cause k.  The score of group k is
#   z_k = sum_j L_j (d_kj - R_kj dGamma_j),
# R_k = Y_k (1 - F_k(t-)) / S_k(t-) the group's subdistribution risk set,
# dGamma = sum_r d_rj / sum_r R_rj the pooled subdistribution hazard and
# L = (1 - F(t-))^rho, F the pooled incidence of cause k under the
# hypothesis (pooled_incidence).
# Returns list(score, covariance) over all the levels of `group`.
gray_stratum <- function(time, index, group, k, rho)
{
    at <- sort(unique(time[index > 0L]))
    K <- nlevels(group)
    if (!length(at)) return(list(score = numeric(K), covariance = matrix(0, K, K)))
    ncause <- max(index, k)
    per_group <- lapply(levels(group), function(g) {
        in_g <- group == g
        event_counts(time[in_g], index[in_g], ncause, at)
    })
    Y <- do.call(rbind, lapply(per_group, `[[`, "at_risk"))
    d1 <- do.call(rbind, lapply(per_group, function(x) x$events[, k]))
    d2 <- do.call(rbind, lapply(per_group, function(x) rowSums(x$events[, -k, drop = FALSE])))
    haz <- ifelse(Y > 0, (d1 + d2) / pmax(Y, 1), 0)
    S <- row_cumulative(1 - haz, cumprod)
    S_before <- cbind(1, S[, -ncol(S), drop = FALSE])
    F_before <- cbind(0, row_cumulative(S_before * d1 / pmax(Y, 1), cumsum)[, -ncol(S), drop = FALSE])
    R <- ifelse(Y > 0, Y * (1 - F_before) / S_before, 0)
    dGamma <- colSums(d1) / colSums(R)
    G <- ifelse(Y > 0, Y / S_before, 0)
    pooled <- pooled_incidence(G, d1)
    L <- (1 - pooled$before)^rho
    score <- rowSums(sweep(d1 - sweep(R, 2L, dGamma, `*`), 2L, L, `*`))
    list(score = score, covariance = gray_covariance(Y, d1, d2, S, G, pooled, L))
}

# The common incidence F of cause k under the hypothesis, pooled over the
# groups of a stratum: dF = sum_r d_r / sum_r G_r, since the expected count
# of group r is G_r dF, G_r = Y_r / S_r(t-) being n_r times the group's
# censoring survival.  Returns the increments, F after and before each
# time, and the hazard dGamma = dF / (1 - F(t-)).
pooled_incidence <- function(G, d1)
{
    dF <- colSums(d1) / colSums(G)
    after <- cumsum(dF)
    before <- c(0, after[-length(after)])
    list(dF = dF, after = after, before = before,
         dGamma = ifelse(before != 1, dF / (1 - before), 0))
}

# Covariance of Gray's scores within one stratum (Gray 1988), from the
# representation of each score as a sum over groups r and times of
# martingale increments of cause k and of the other causes in group r:
#   V = sum_r sum_j A_r[, j] A_r[, j]' v1_rj + B_r[, j] B_r[, j]' v2_rj.
# Under the hypothesis the expected count of cause k in group r is
# m_r = G_r dF (pooled_incidence).  With
# p_k = G_k / sum_r G_r, D_k = L (delta_kr - p_k),
# e = sum over later times of D G_r dGamma, divided by G_r, and
# w = (1 - F(t)) / S_r(t):
#   A_r = D + (1 - w) e,   B_r = w e.
# The variances of the counts: v1 = m_r for a single event of cause k, and
# m_r (Y_r - m_r) / (Y_r - p_r) when several are tied (the hypergeometric
# correction (Y - d) / (Y - 1) when every G_r equals Y_r); v2 = the
# unbiased binomial d2 (Y_r - d2) / (Y_r - 1) of the other causes.
# Y, d1, d2, S, G: groups x times; pooled: from pooled_incidence; L: the
# test's weights.
gray_covariance <- function(Y, d1, d2, S, G, pooled, L)
{
    K <- nrow(Y)
    share <- sweep(G, 2L, colSums(G), `/`)
    expected <- sweep(G, 2L, pooled$dF, `*`)
    tied <- rep(colSums(d1) > 1, each = K)
    v1 <- ifelse(tied & Y > 0, expected * (Y - expected) / pmax(Y - share, .Machine$double.xmin), expected)
    v2 <- hazard_variance(d2, Y) * Y^2
    V <- matrix(0, K, K)
    for (r in seq_len(K)) {
        D <- -sweep(share, 2L, L, `*`)
        D[r, ] <- D[r, ] + L
        e <- sweep(later_sums(sweep(D, 2L, G[r, ] * pooled$dGamma, `*`)), 2L,
                   ifelse(G[r, ] > 0, G[r, ], Inf), `/`)
        w <- ifelse(S[r, ] > 0, (1 - pooled$after) / pmax(S[r, ], .Machine$double.xmin), 0)
        A <- D + sweep(e, 2L, 1 - w, `*`)
        B <- sweep(e, 2L, w, `*`)
        V <- V + A %*% (t(A) * v1[r, ]) + B %*% (t(B) * v2[r, ])
    }
    V
}

# Row-wise cumulative sums or products of a matrix, as a matrix.
row_cumulative <- function(M, f)
{
    matrix(t(apply(M, 1L, f)), nrow(M))
}

# M[, j] replaced by the sum of the later columns M[, j + 1] + ... ; zero
# in the last column.
later_sums <- function(M)
{
    J <- ncol(M)
    from_end <- row_cumulative(M[, rev(seq_len(J)), drop = FALSE], cumsum)[, rev(seq_len(J)), drop = FALSE]
    cbind(from_end[, -1L, drop = FALSE], 0)
}

# The jump times, estimates and variances of the curve of cause k in group g.
curve_of <- function(object, g, k)
{
    e <- object$estimates
    e[e$group == g & e$cause == k, c("time", "est", "var")]
}

# Values of the right-continuous step function that is 0 before the first
# of the sorted jump times and value[i] from jump_time[i] on, at `at`.
step_value <- function(jump_time, value, at)
{
    c(0, value)[findInterval(at, jump_time) + 1L]
}

# The estimates and variances of every curve at the times `times`; NA
# beyond the last time observed in the group.
summary.cif <- function(object, times, ...)
{
    if (missing(times)) {
        times <- pretty(c(0, max(object$last_time)))
        times <- times[times <= max(object$last_time)]
    }
    if (!is.numeric(times) || !length(times) || anyNA(times))
        stop(call. = FALSE, "'times' must be a vector of numbers")
    rows <- list()
    for (g in object$groups) for (k in object$causes) {
        cv <- curve_of(object, g, k)
        beyond <- times > object$last_time[[g]]
        est <- replace(step_value(cv$time, cv$est, times), beyond, NA)
        var <- replace(step_value(cv$time, cv$var, times), beyond, NA)
        rows[[length(rows) + 1L]] <- data.frame(group = g, cause = k, time = times, est = est,
                                                var = var, std.err = sqrt(var),
                                                stringsAsFactors = FALSE)
    }
    structure(list(table = do.call(rbind, rows), tests = object$tests, call = object$call),
              class = "summary.cif")
}

print.summary.cif <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    print_estimates(x$table, digits)
    print_gray_tests(x$tests, digits)
    invisible(x)
}

print.cif <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
    counts <- cbind(n = x$n, unclass(x$events))
    colnames(counts) <- c("n", paste("cause", x$causes))
    cat("Subjects and events by group:\n")
    print(counts)
    cat("\n")
    print_estimates(summary(x)$table, digits)
    print_gray_tests(x$tests, digits)
    invisible(x)
}

# One block per cause: estimates (standard errors) by time and group.
print_estimates <- function(table, digits)
{
    for (k in unique(table$cause)) {
        tk <- table[table$cause == k, ]
        cell <- ifelse(is.na(tk$est), "NA",
                       paste0(formatC(tk$est, digits = digits, format = "f"), " (",
                              formatC(tk$std.err, digits = digits, format = "f"), ")"))
        m <- matrix(cell, ncol = length(unique(tk$group)),
                    dimnames = list(format(unique(tk$time)), unique(tk$group)))
        cat(sprintf("Cumulative incidence of cause %s (standard error) by time and group:\n", k))
        print(m, quote = FALSE, right = TRUE)
        cat("\n")
    }
}

# Gray's tests, one row per cause: the statistics to `digits` significant
# digits and each p-value formatted on its own, as print.htest formats
# one (formatted together, a small p-value would give every other one its
# decimal places).
print_gray_tests <- function(tests, digits)
{
    if (is.null(tests)) return(invisible())
    cat("Gray's test of equal cumulative incidence across groups:\n")
    p <- vapply(tests$p.value, format.pval, "", digits = max(1L, getOption("digits") - 3L))
    out <- data.frame(cause = tests$cause, stat = signif(tests$stat, digits), df = tests$df,
                      p.value = p)
    print(out, row.names = FALSE)
    invisible()
}

# Base-graphics plot: one panel per cause with a curve and pointwise
# confidence band per group ("curves"), or one panel per group with the
# causes' incidences stacked ("stacked").
plot.cif <- function(x, type = c("curves", "stacked"), cause = NULL, conf.int = TRUE,
                     conf.level = 0.95, col = NULL, lty = 1L, xlab = "Time",
                     ylab = "Cumulative incidence", xlim = NULL, ylim = c(0, 1),
                     legend = TRUE, ...)
{
    type <- match.arg(type)
    causes <- if (is.null(cause)) x$causes else as.character(cause)
    if (!all(causes %in% x$causes))
        stop(call. = FALSE, sprintf("'cause' must be among the causes of the fit: %s",
                                    paste(x$causes, collapse = ", ")))
    if (is.null(xlim)) xlim <- c(0, max(x$last_time))
    panels <- if (type == "curves") causes else x$groups
    if (length(panels) > 1L) {
        op <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(panels))))
        on.exit(graphics::par(op))
    }
    get_curve <- function(g, k) curve_of(x, g, k)
    for (p in panels) {
        graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab,
                       main = if (type == "curves") paste("Cause", p) else p, ...)
        if (type == "curves") {
            colours <- if (is.null(col)) seq_along(x$groups) else rep_len(col, length(x$groups))
            plot_group_curves(lapply(x$groups, get_curve, k = p), x$last_time, colours,
                              rep_len(lty, length(x$groups)), conf.int, conf.level)
            labels <- x$groups
        } else {
            colours <- if (is.null(col)) seq_along(causes) + 1L else rep_len(col, length(causes))
            plot_stacked(lapply(causes, get_curve, g = p), x$last_time[[p]], colours)
            labels <- paste("cause", causes)
        }
        if (isTRUE(legend) && length(labels) > 1L) {
            if (type == "curves")
                graphics::legend("topleft", legend = labels, col = colours, lty = lty, bty = "n")
            else
                graphics::legend("topleft", legend = labels, fill = colours, border = NA, bty = "n")
        }
    }
    invisible(x)
}

# The corners of a right-continuous step function that is 0 at time 0 and
# value[i] from jump_time[i] on, drawn up to `end`.
step_path <- function(jump_time, value, end)
{
    list(x = c(0, rep(jump_time, each = 2L), end), y = c(0, 0, rep(value, each = 2L)))
}

plot_group_curves <- function(curves, last_time, colours, lty, conf.int, conf.level)
{
    z <- stats::qnorm(1 - (1 - conf.level) / 2)
    for (i in seq_along(curves)) {
        cv <- curves[[i]]
        end <- last_time[[i]]
        if (conf.int && nrow(cv)) {
            lower <- step_path(cv$time, pmax(cv$est - z * sqrt(cv$var), 0), end)
            upper <- step_path(cv$time, pmin(cv$est + z * sqrt(cv$var), 1), end)
            graphics::polygon(c(lower$x, rev(upper$x)), c(lower$y, rev(upper$y)),
                              col = grDevices::adjustcolor(colours[i], alpha.f = 0.2), border = NA)
        }
        path <- step_path(cv$time, cv$est, end)
        graphics::lines(path$x, path$y, col = colours[i], lty = lty[i])
    }
}

# Areas between successive sums of the causes' incidences, from the first
# cause up to the incidence of any event.
plot_stacked <- function(curves, end, colours)
{
    grid <- sort(unique(c(unlist(lapply(curves, `[[`, "time")))))
    below <- numeric(length(grid))
    for (i in seq_along(curves)) {
        above <- below + step_value(curves[[i]]$time, curves[[i]]$est, grid)
        top <- step_path(grid, above, end)
        bottom <- step_path(grid, below, end)
        graphics::polygon(c(bottom$x, rev(top$x)), c(bottom$y, rev(top$y)),
                          col = colours[i], border = NA)
        below <- above
    }
}
