# Predicted cumulative incidence of the cause of interest and its plot.

# The influence of every subject on the baseline cumulative hazard at the
# given event-time indices (1 ... nevtime; 0 stands for a time before the
# first event, where the hazard is 0 and so is its influence).  Returns an
# n x length(event_index) matrix in the caller's row order (with the NA
# rows of na.exclude).  This is the one place that reads the hazard
# influence: the reference engine stores all of it; the scalable engine
# computes the columns asked for, each distinct one once, from its state.
hazard_influence <- function(fit, event_index)
{
    if (!identical(fit$engine, "scalable")) {
        H <- fit$cum_haz_if
        out <- matrix(0, nrow(H), length(event_index))
        pos <- event_index > 0
        if (any(pos)) out[, pos] <- H[, event_index[pos], drop = FALSE]
        return(out)
    }
    st <- fit$hazard_state
    if (is.null(st)) stop("the fit has no variance")
    out <- matrix(0, nrow(fit$beta_if), length(event_index))
    pos <- event_index > 0
    if (any(pos)) {
        u <- sort(unique(event_index[pos]))
        H <- scalable_hazard_influence(st, u)[st$unsort, , drop = FALSE]
        if (!is.null(fit$na.action)) H <- stats::naresid(fit$na.action, H)
        out[, pos] <- H[, match(event_index[pos], u), drop = FALSE]
    }
    out
}

# For the distinct event-time indices u (all > 0), the sums over subjects
# that the delta method needs: s2[k] = sum_i H_ik^2 and the p-vector
# C[k, ] = sum_i H_ik B_i, where H is the hazard influence at u[k] and B
# the coefficient influence (rows `keep`).  The columns of H are taken a
# block at a time, so that no more than about `budget` of its entries
# exist at once.  The sums do not depend on the order of the subjects, so
# a scalable fit's columns are used in its own sorted order, with its
# sorted coefficient influence.
hazard_moments <- function(fit, u, keep, B, budget = 2^24)
{
    m <- length(u)
    s2 <- numeric(m)
    C <- matrix(0, m, ncol(B))
    if (!m) return(list(s2 = s2, C = C))
    sorted <- identical(fit$engine, "scalable")
    if (sorted) {
        st <- fit$hazard_state
        if (is.null(st)) stop("the fit has no variance")
        B <- st$beta_if
    }
    width <- max(1L, floor(budget / max(1, nrow(B))))
    for (first in seq(1L, m, by = width)) {
        idx <- first:min(m, first + width - 1L)
        H <- if (sorted) scalable_hazard_influence(st, u[idx])
             else hazard_influence(fit, u[idx])[keep, , drop = FALSE]
        s2[idx] <- colSums(H * H)
        C[idx, ] <- crossprod(H, B)
    }
    list(s2 = s2, C = C)
}

# Design rows for new covariate values, built as in the fit.
new_design <- function(object, newdata)
{
    if (missing(newdata) || is.null(newdata)) {
        X <- matrix(object$means, 1L, dimnames = list("mean", names(object$means)))
        return(X)
    }
    tt <- object$terms
    mf <- stats::model.frame(tt, newdata, xlev = object$xlevels, na.action = stats::na.pass)
    X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    if (!identical(colnames(X), names(object$coefficients)))
        stop("'newdata' does not give the covariates of the model")
    X
}

# Pointwise confidence limits of the cumulative incidence F from its
# standard error: plain, or symmetric on the scale
# u = log(-log(1 - F)) = log L0(t) + x' beta.
conf_limits <- function(cif, se, conf.int, conf.type)
{
    z <- stats::qnorm((1 + conf.int) / 2)
    if (conf.type == "plain") {
        lower <- pmax(cif - z * se, 0)
        upper <- pmin(cif + z * se, 1)
    } else {
        se_u <- se / ((1 - cif) * -log1p(-cif))
        u <- log(-log1p(-cif))
        lower <- ifelse(cif > 0, -expm1(-exp(u - z * se_u)), 0)
        upper <- ifelse(cif > 0, -expm1(-exp(u + z * se_u)), 0)
    }
    lower[] <- as.double(lower)
    upper[] <- as.double(upper)
    list(lower = lower, upper = upper)
}

predict.fgweight <- function(object, newdata, times, se.fit = TRUE, conf.int = 0.95,
                             conf.type = c("log-log", "plain"), ...)
{
    conf.type <- match.arg(conf.type)
    bh <- object$basehaz
    if (!object$variance)
        stop("the fit holds no baseline hazard: refit with variance = TRUE (cens.correction = FALSE is quick)")
    if (se.fit && !isTRUE(object$variance_ok))
        stop("the fit has no variance: standard errors cannot be computed (use se.fit = FALSE)")
    if (!nrow(bh))
        stop("the fit holds no baseline hazard: the engine could not compute it (see the warning of the fit)")
    if (missing(times)) times <- c(0, bh$time)
    if (!is.numeric(times) || anyNA(times)) stop("'times' must be numbers")
    X <- new_design(object, if (missing(newdata)) NULL else newdata)
    beta <- object$coefficients
    eta <- drop(X %*% beta)
    e <- findInterval(times, bh$time)
    L0 <- c(0, bh$hazard)[e + 1L]
    nt <- length(times)
    nx <- nrow(X)
    rs <- exp(eta)
    cif <- 1 - exp(-outer(L0, rs))
    dimnames(cif) <- list(format(times), rownames(X))
    out <- list(time = times, cif = cif, conf.int = conf.int, conf.type = conf.type)
    if (se.fit) {
        # Influence of subject i on F(t | x), by the delta method:
        #   IF_i = exp(-L0(t) r) r (IF_L0,i(t) + L0(t) x' IF_beta,i),  r = exp(x' beta)
        # whose sum of squares over i is, with H_i = IF_L0,i(t), B_i = IF_beta,i,
        #   sum H_i^2 + 2 L0(t) x' sum H_i B_i + L0(t)^2 x' var(beta) x.
        # The sums over subjects are taken once for each distinct event time.
        keep <- stats::complete.cases(object$beta_if)
        B <- object$beta_if[keep, , drop = FALSE]
        u <- sort(unique(e[e > 0]))
        mom <- hazard_moments(object, u, keep, B)
        k <- match(e, u)
        pos <- e > 0
        V <- object$var
        se <- matrix(0, nt, nx, dimnames = dimnames(cif))
        for (j in seq_len(nx)) {
            x <- X[j, ]
            v <- mom$s2[k[pos]] + 2 * L0[pos] * drop(mom$C[k[pos], , drop = FALSE] %*% x) +
                L0[pos]^2 * drop(crossprod(x, V %*% x))
            se[pos, j] <- (1 - cif[pos, j]) * rs[j] * sqrt(pmax(v, 0))
        }
        out$se <- se
        out[c("lower", "upper")] <- conf_limits(cif, se, conf.int, conf.type)
    }
    class(out) <- "predict.fgweight"
    out
}

print.predict.fgweight <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    cat("Predicted cumulative incidence of the cause of interest\n")
    for (j in seq_len(ncol(x$cif))) {
        cat("\nCovariate row ", colnames(x$cif)[j], ":\n", sep = "")
        tab <- data.frame(time = x$time, cif = x$cif[, j])
        if (!is.null(x$se)) {
            tab$se <- x$se[, j]
            tab$lower <- x$lower[, j]
            tab$upper <- x$upper[, j]
            names(tab)[4:5] <- paste0(c("lower ", "upper "), round(100 * x$conf.int), "%")
        }
        print(tab, digits = digits, row.names = FALSE)
    }
    invisible(x)
}

# The event times at which plot() computes the standard errors of its
# bands: all of them, unless the fit is a scalable one whose hazard
# influence at every event time would hold more than `budget` entries;
# then evenly spaced event times (the first and the last included), as
# many as the budget allows but at least 200.  (The budget can be lowered
# with the option ketumo.band.budget, which the tests use.)
band_times <- function(x, budget = getOption("ketumo.band.budget", 2^26))
{
    et <- x$basehaz$time
    ne <- length(et)
    n <- nrow(x$beta_if)
    if (!identical(x$engine, "scalable") || as.double(n) * ne <= budget) return(et)
    m <- min(ne, max(200L, floor(budget / n)))
    et[unique(round(seq(1, ne, length.out = m)))]
}

plot.fgweight <- function(x, newdata, conf.int = TRUE, col = seq_len(8L), lty = 1L,
                          xlab = "Time", ylab = "Cumulative incidence",
                          xlim = NULL, ylim = NULL, legend = NULL, ...)
{
    times <- c(0, x$basehaz$time)
    bands <- conf.int && isTRUE(x$variance_ok)
    btimes <- if (bands) c(0, band_times(x)) else times
    nd <- if (missing(newdata)) NULL else newdata
    pr <- if (length(btimes) == length(times)) {
        predict(x, nd, times = times, se.fit = bands)
    } else {
        # the curves at every event time; each standard error held from
        # its band time to the next, and the limits formed around the curve
        pr <- predict(x, nd, times = times, se.fit = FALSE)
        pb <- predict(x, nd, times = btimes, se.fit = TRUE)
        pr$se <- pb$se[findInterval(times, btimes), , drop = FALSE]
        dimnames(pr$se) <- dimnames(pr$cif)
        pr[c("lower", "upper")] <- conf_limits(pr$cif, pr$se, pr$conf.int, pr$conf.type)
        pr
    }
    k <- ncol(pr$cif)
    col <- rep_len(col, k)
    lty <- rep_len(lty, k)
    if (is.null(xlim)) xlim <- range(times)
    if (is.null(ylim)) ylim <- c(0, max(c(pr$cif, pr$upper), na.rm = TRUE))
    graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab, ...)
    # the coordinates of a right-continuous step function through (t, y)
    step_x <- function(t) c(t[1L], rep(t[-1L], each = 2L))
    step_y <- function(y) c(rep(y[-length(y)], each = 2L), y[length(y)])
    if (!is.null(pr$lower)) {
        bx <- step_x(times)
        for (j in seq_len(k))
            graphics::polygon(c(bx, rev(bx)),
                              c(step_y(pr$lower[, j]), rev(step_y(pr$upper[, j]))),
                              col = grDevices::adjustcolor(col[j], alpha.f = 0.15), border = NA)
    }
    for (j in seq_len(k))
        graphics::lines(step_x(times), step_y(pr$cif[, j]), col = col[j], lty = lty[j], lwd = 2)
    if (is.null(legend) && k > 1L) legend <- colnames(pr$cif)
    if (length(legend))
        graphics::legend("topleft", legend = legend, col = col, lty = lty, lwd = 2, bty = "n")
    invisible(pr)
}
