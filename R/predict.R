# Predicted cumulative incidence of the cause of interest and its plot.

# The influence of every subject on the baseline cumulative hazard at the
# given event-time indices (1 ... nevtime; 0 stands for a time before the
# first event, where the hazard is 0 and so is its influence).  Returns an
# n x length(event_index) matrix in the caller's row order.  This is the
# one place that reads the stored influence matrix, so that an engine that
# stores it differently need only change this function.
hazard_influence <- function(fit, event_index)
{
    H <- fit$cum_haz_if
    out <- matrix(0, nrow(H), length(event_index))
    pos <- event_index > 0
    if (any(pos)) out[, pos] <- H[, event_index[pos], drop = FALSE]
    out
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

predict.fgweight <- function(object, newdata, times, se.fit = TRUE, conf.int = 0.95,
                             conf.type = c("log-log", "plain"), ...)
{
    conf.type <- match.arg(conf.type)
    bh <- object$basehaz
    if (!object$variance)
        stop("the fit holds no baseline hazard: refit with variance = TRUE (cens.correction = FALSE is quick)")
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
        if (!isTRUE(object$variance_ok))
            stop("the fit has no variance: standard errors cannot be computed (use se.fit = FALSE)")
        # Influence of subject i on F(t | x), by the delta method:
        #   IF_i = exp(-L0(t) r) r (IF_L0,i(t) + L0(t) x' IF_beta,i),  r = exp(x' beta)
        H <- hazard_influence(object, e)
        keep <- stats::complete.cases(object$beta_if)
        H <- H[keep, , drop = FALSE]
        B <- object$beta_if[keep, , drop = FALSE]
        se <- matrix(0, nt, nx, dimnames = dimnames(cif))
        for (j in seq_len(nx)) {
            bx <- drop(B %*% X[j, ])
            IF <- H + outer(bx, L0)
            se[, j] <- (1 - cif[, j]) * rs[j] * sqrt(colSums(IF * IF))
        }
        z <- stats::qnorm((1 + conf.int) / 2)
        if (conf.type == "plain") {
            lower <- pmax(cif - z * se, 0)
            upper <- pmin(cif + z * se, 1)
        } else {
            # on the scale u = log(-log(1 - F)) = log L0(t) + x' beta
            se_u <- se / ((1 - cif) * -log1p(-cif))
            u <- log(-log1p(-cif))
            lower <- ifelse(cif > 0, -expm1(-exp(u - z * se_u)), 0)
            upper <- ifelse(cif > 0, -expm1(-exp(u + z * se_u)), 0)
        }
        lower[] <- as.double(lower)
        upper[] <- as.double(upper)
        out$se <- se
        out$lower <- lower
        out$upper <- upper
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

plot.fgweight <- function(x, newdata, conf.int = TRUE, col = seq_len(8L), lty = 1L,
                          xlab = "Time", ylab = "Cumulative incidence",
                          xlim = NULL, ylim = NULL, legend = NULL, ...)
{
    times <- c(0, x$basehaz$time)
    pr <- predict(x, newdata, times = times, se.fit = conf.int && isTRUE(x$variance_ok))
    k <- ncol(pr$cif)
    col <- rep_len(col, k)
    lty <- rep_len(lty, k)
    if (is.null(xlim)) xlim <- range(times)
    if (is.null(ylim)) ylim <- c(0, max(c(pr$cif, pr$upper), na.rm = TRUE))
    graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab, ...)
    # the coordinates of a right-continuous step function through (t, y)
    step_x <- c(times[1L], rep(times[-1L], each = 2L))
    step_y <- function(y) c(rep(y[-length(y)], each = 2L), y[length(y)])
    if (!is.null(pr$lower))
        for (j in seq_len(k))
            graphics::polygon(c(step_x, rev(step_x)),
                              c(step_y(pr$lower[, j]), rev(step_y(pr$upper[, j]))),
                              col = grDevices::adjustcolor(col[j], alpha.f = 0.15), border = NA)
    for (j in seq_len(k))
        graphics::lines(step_x, step_y(pr$cif[, j]), col = col[j], lty = lty[j], lwd = 2)
    if (is.null(legend) && k > 1L) legend <- colnames(pr$cif)
    if (length(legend))
        graphics::legend("topleft", legend = legend, col = col, lty = lty, lwd = 2, bty = "n")
    invisible(pr)
}
