# The test of proportional subdistribution hazards and its plot (see
# man/zph.Rd): for each term, the score test of a coefficient that changes
# linearly in a transform g of time, beta(t) = beta + theta g(t), at the
# fitted beta and theta = 0, with the scaled Schoenfeld residuals that
# estimate beta(t).

# The transformed time g at the event times m$time of the moments of a fit
# (fit_moments()), for the transform named by `transform` or given as a
# function of the times (km_time(), rank_time(), which count each row as
# the subjects it stands for).
transformed_time <- function(fit, m, transform)
{
    if (is.function(transform)) {
        g <- transform(m$time)
        if (!is.numeric(g) || length(g) != length(m$time) || !all(is.finite(g)))
            stop(call. = FALSE, "the 'transform' function must return a finite number for each event time")
        return(as.double(g))
    }
    d <- fit_data(fit)
    switch(transform,
           identity = m$time,
           km = km_time(d, m, row_subjects(fit, d)),
           rank = rank_time(d, m, row_subjects(fit, d)))
}

# The sum of the counts f of the values v below each time t (at or below
# it, with `at`); v and f of one length.
count_below <- function(t, v, f, at = FALSE)
{
    o <- order(v)
    c(0, cumsum(f[o]))[findInterval(t, v[o], left.open = !at) + 1L]
}

# 1 - S(t-) at each event time t, S the product-limit estimate over the
# subdistribution risk sets counted without weights: at an event time s,
# the subjects with a positive case weight under observation at s (entered
# before s, observed time >= s) and those with a competing event before s,
# with the number of events of interest at s, each row of the data d
# counted as the f[i] subjects it stands for (row_subjects()).  This is
# the Kaplan-Meier estimate of the finegray() data, whose rows for a
# competing event run to the end of follow-up.
km_time <- function(d, m, f)
{
    t <- m$time
    # entry < exit, so those entered before s and not yet observed at s are
    # those entered before s less those observed before s
    entered <- if (is.null(d$entry)) sum(f) else count_below(t, d$entry, f)
    comp <- d$code == 2L
    at_risk <- entered - count_below(t, d$time, f) + count_below(t, d$time[comp], f[comp])
    events <- unname(vapply(split(m$count, factor(m$at, levels = seq_along(t))), sum, 0))
    1 - c(1, cumprod(1 - events / at_risk))[seq_along(t)]
}

# The rank (ties averaged) of each event time among the observed times of
# the subjects with a positive case weight, as survival's cox.zph ranks
# the times of right-censored data, each row of the data d counted as the
# f[i] subjects it stands for (with several rows per subject, a row that
# another of its subject follows, code -1, ends no subject's follow-up:
# none).
rank_time <- function(d, m, f)
{
    f <- f * (d$code >= 0L)
    below <- count_below(m$time, d$time, f)
    below + (count_below(m$time, d$time, f, at = TRUE) - below + 1) / 2
}

# The columns of each term tested together: the terms of the model
# (terms = TRUE, a factor's columns together) or each coefficient alone.
test_groups <- function(fit, terms)
{
    cols <- seq_along(fit$coefficients)
    if (!terms) return(stats::setNames(as.list(cols), names(fit$coefficients)))
    term <- coefficient_terms(fit)
    split(cols, factor(term, levels = unique(term)))
}

# The score test that the coefficients `cols` change linearly in g.  The
# extended model's score at (beta, 0) is (0, U), U = sum_i w_i g(t_i) r_i
# over the events (r_i the Schoenfeld residuals; the beta part vanishes at
# the fit); its information has the blocks I_bb = sum_e d_e V_e,
# I_bt = sum_e d_e g_e V_e and I_tt = sum_e d_e g_e^2 V_e.  The statistic
# is U' (I_tt - I_tb I_bb^-1 I_bt)^-1 U on length(cols) degrees of freedom.
score_test <- function(U, info, cols)
{
    bt <- info$bt[, cols, drop = FALSE]
    S <- info$tt[cols, cols, drop = FALSE] - crossprod(bt, solve(info$bb, bt))
    chisq <- drop(crossprod(U[cols], solve(S, U[cols])))
    c(chisq = chisq, df = length(cols), p = stats::pchisq(chisq, length(cols), lower.tail = FALSE))
}

# The scaled Schoenfeld residuals of each group of columns, and their
# variance: a group of several columns is replaced by its linear predictor
# (coefficient 1), so that the model has one coefficient per group, and
# each residual is b + D r I^-1 in that model (D the number of events,
# those the rows stand for); var = D I^-1 is the variance the plot's
# bands use.
scaled_by_group <- function(fit, m, groups)
{
    beta <- fit$coefficients
    A <- matrix(0, length(beta), length(groups))
    b <- numeric(length(groups))
    for (k in seq_along(groups)) {
        j <- groups[[k]]
        single <- length(j) == 1L
        A[j, k] <- if (single) 1 else beta[j]
        b[k] <- if (single) beta[j] else 1
    }
    var <- sum(m$count) * solve(crossprod(A, m$info %*% A))
    y <- sweep((m$resid %*% A) %*% var, 2L, b, "+")
    dimnames(y) <- list(format(m$time[m$at], digits = 4L), names(groups))
    dimnames(var) <- list(names(groups), names(groups))
    list(y = y, var = var)
}

zph <- function(fit, transform = "km", terms = TRUE, global = TRUE)
{
    if (!inherits(fit, "fgweight")) stop(call. = FALSE, "'fit' must be a fgweight fit")
    if (!is.function(transform) &&
        !(is.character(transform) && length(transform) == 1L &&
          transform %in% c("km", "rank", "identity")))
        stop(call. = FALSE, "'transform' must be \"km\", \"rank\", \"identity\" or a function of time")
    for (a in list(terms = terms, global = global))
        if (!is.logical(a) || length(a) != 1L || is.na(a))
            stop(call. = FALSE, "'terms' and 'global' must be TRUE or FALSE")
    refuse_strata(fit, "zph()", "its scaled Schoenfeld residuals are formed from the risk sets of one baseline hazard")
    m <- fit_moments(fit)
    g <- transformed_time(fit, m, transform)
    # The test does not change when a constant is added to g (it moves
    # into beta); centring keeps the blocks of the information apart.
    gc <- g - mean(g[m$at])
    U <- colSums(m$w * gc[m$at] * m$resid)
    info <- list(bb = m$info, bt = moment_sum(m, m$d * gc), tt = moment_sum(m, m$d * gc^2))
    groups <- test_groups(fit, terms)
    tab <- t(vapply(groups, function(j) score_test(U, info, j), numeric(3L)))
    if (global)
        tab <- rbind(tab, GLOBAL = score_test(U, info, seq_along(fit$coefficients)))
    scaled <- scaled_by_group(fit, m, groups)
    out <- structure(list(table = tab, x = g[m$at], time = m$time[m$at], y = scaled$y,
                          var = scaled$var,
                          transform = if (is.function(transform)) deparse1(substitute(transform))
                                      else transform,
                          call = match.call()),
                     class = "zph.fgweight")
    # (the number of subjects each residual stands for, which the plot's smooth weighs)
    if (frequency_weights(fit)) out$count <- m$count
    out
}

print.zph.fgweight <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    tab <- x$table
    out <- data.frame(chisq = format(tab[, "chisq"], digits = digits),
                      df = format(tab[, "df"]),
                      p = vapply(tab[, "p"], format, "", digits = max(2L, digits - 2L)),
                      row.names = rownames(tab))
    print(out, right = TRUE)
    invisible(x)
}

# The time axis of a plot against a transformed time: ticks at round
# times, placed where g takes them by linear interpolation between the
# event times.
time_axis <- function(x)
{
    keep <- !duplicated(x$time)
    times <- pretty(range(x$time))
    times <- times[times >= min(x$time) & times <= max(x$time)]
    graphics::axis(1L, at = stats::approx(x$time[keep], x$x[keep], xout = times)$y,
                   labels = format(times))
}

# A natural-spline least-squares smooth of the residuals y against x,
# evaluated at xx, with the standard error of the fitted curve when each
# residual has variance v: yhat = P (B'B)^-1 B'y and se^2 = v diag(P (B'B)^-1 P'),
# B and P the spline basis (with intercept) at x and at xx.  The knots are
# at quantiles of x and xx together, as in the plots of cox.zph.  With
# count (the number of subjects each residual stands for), the smooth of
# the residuals each repeated count times: the knots from the repeated x,
# the squares weighted by count.
spline_smooth <- function(x, y, xx, df, v, count = NULL)
{
    basis <- splines::ns(c(xx, if (is.null(count)) x else rep(x, count)), df = df,
                         intercept = TRUE)
    if (!is.null(count)) basis <- stats::predict(basis, c(xx, x))
    root <- if (is.null(count)) 1 else sqrt(count)
    P <- basis[seq_along(xx), , drop = FALSE]
    q <- qr(root * basis[-seq_along(xx), , drop = FALSE])
    fit <- drop(P %*% qr.coef(q, root * y))
    R_inv <- backsolve(qr.R(q), diag(ncol(P)))
    list(fit = fit, se = sqrt(v * rowSums((P %*% R_inv)^2)))
}

plot.zph.fgweight <- function(x, resid = TRUE, se = TRUE, df = 4, nsmo = 40, var,
                              xlab = "Time", ylab, lty = 1:2, col = 1, lwd = 1, ...)
{
    terms <- colnames(x$y)
    var <- if (missing(var)) seq_along(terms)
           else if (is.character(var)) match(var, terms)
           else var
    if (anyNA(var) || any(var < 1 | var > length(terms)))
        stop(call. = FALSE, sprintf("'var' must select among the terms (%s)", paste(terms, collapse = ", ")))
    if (missing(ylab)) ylab <- paste0("Beta(t) for ", terms[var])
    ylab <- rep_len(ylab, length(var))
    lty <- rep_len(lty, 2L)
    col <- rep_len(col, 2L)
    lwd <- rep_len(lwd, 2L)
    xx <- seq(min(x$x), max(x$x), length.out = nsmo)
    for (k in seq_along(var)) {
        y <- x$y[, var[k]]
        sm <- spline_smooth(x$x, y, xx, df, x$var[var[k], var[k]], x$count)
        band <- cbind(sm$fit + 2 * sm$se, sm$fit - 2 * sm$se)
        ylim <- range(if (resid) y else sm$fit, if (se) band)
        plain_axis <- identical(x$transform, "identity")
        graphics::plot(range(xx), ylim, type = "n", xlab = xlab, ylab = ylab[k],
                       xaxt = if (plain_axis) "s" else "n", ...)
        if (!plain_axis) time_axis(x)
        if (resid) graphics::points(x$x, y)
        graphics::lines(xx, sm$fit, lty = lty[1L], col = col[1L], lwd = lwd[1L])
        if (se) graphics::matlines(xx, band, lty = lty[2L], col = col[2L], lwd = lwd[2L])
    }
    invisible(x)
}
