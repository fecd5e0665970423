# Residuals of a Fine-Gray fit (see man/residuals.fgweight.Rd) and the
# risk-set moments that they and zph() are computed from.

# The data of a fit in its engine's sorted order, as the engine saw them:
# time, code (1 the event of interest, 2 a competing event, 0 censored), X,
# Zc (no columns for the Kaplan-Meier models), strata (codes or NULL),
# weights and entry (NULL when not given), and ord, the row of the model
# frame each sorted row came from.  Subjects of case weight 0,
# which are in no sum, are left out.  A reference fit computed with its
# covariates rounded to single precision (its times already are), so they
# are rounded here too: quantities formed in double precision at its
# coefficients then belong to the data it fitted.
fit_data <- function(fit)
{
    if (is.null(fit$sorted)) stop(call. = FALSE, "the fit does not hold its data; refit it with this version of ketumo")
    d <- fit$sorted[c("time", "code", "X", "Zc", "strata", "weights", "entry", "ord")]
    if (!is.null(d$weights) && any(d$weights == 0)) {
        keep <- d$weights > 0
        joined <- attr(d$entry, "joined")
        d <- lapply(d, function(v) if (is.matrix(v)) v[keep, , drop = FALSE] else v[keep])
        if (!is.null(joined)) attr(d$entry, "joined") <- joined[keep]
    }
    engine_adapter(fit)$as_fitted(d)
}

# The weighted risk-set moments of a fit at its coefficients, from the
# scalable engine's sums on the fit's data (for a Cox censoring model the
# censoring coefficients are fitted again, in double precision).  With
# E event times and p coefficients, returns
#   time   the E event times;  d  the weighted number of events at each
#   s0, zbar = s1 / s0 (E x p), s2 (E x p x p): the weighted sums
#   info   the p x p information sum_e d_e V_e, V_e = s2_e / s0_e - zbar_e zbar_e'
#   at     for each subject counted as an event of interest, in time
#          order, the index of its event time
#   resid  their Schoenfeld residuals z_i - zbar(t_i), one row each
#   w      their case weights
#   count  the number of subjects each stands for (row_subjects())
#   row    their rows of the model frame
# Stops when the censoring model cannot be fitted.
fit_moments <- function(fit)
{
    if (identical(fit$cens.weights, "all"))
        stop(call. = FALSE, "the risk-set moments (Schoenfeld residuals, zph()) are not available for a fit with cens.weights = \"all\"")
    d <- fit_data(fit)
    beta <- fit$coefficients
    if (anyNA(beta)) stop(call. = FALSE, "the fit has no coefficients")
    m <- scalable_moments(d$time, d$code, d$X, Zc = if (ncol(d$Zc)) d$Zc, strata = d$strata,
                          beta = beta, weights = d$weights, entry = d$entry, ties = fit_ties(fit))
    if (!isTRUE(m$converged))
        ketumo_stop(c(status_classes(status_names(m$status)), "ketumo_engine_failed"),
                    "the risk-set moments could not be computed: ", trimws(status_text(m$status)))
    zbar <- m$s1 / m$s0
    rows <- which(m$event)
    at <- match(d$time[rows], m$event_time)
    resid <- d$X[rows, , drop = FALSE] - zbar[at, , drop = FALSE]
    dimnames(resid) <- list(as.character(m$event_time[at]), names(beta))
    out <- list(time = m$event_time, d = m$n_events, s0 = m$s0, zbar = zbar, s2 = m$s2,
                at = at, resid = resid,
                w = if (is.null(d$weights)) rep(1, length(rows)) else d$weights[rows],
                count = row_subjects(fit, d)[rows], row = d$ord[rows])
    out$info <- moment_sum(out, out$d)
    dimnames(out$info) <- list(names(beta), names(beta))
    out
}

# The number of subjects each row of the data d of a fit (fit_data())
# stands for: its frequency weight, or 1.
row_subjects <- function(fit, d)
    if (frequency_weights(fit)) d$weights else rep(1, length(d$time))

# sum_e a_e V_e, the risk-set covariances summed with the weights a (one
# for each event time) over the moments m of fit_moments().
moment_sum <- function(m, a)
    colSums(m$s2 * (a / m$s0)) - crossprod(m$zbar, m$zbar * a)

# Schoenfeld residuals, unscaled or scaled: one row for each event of
# interest, in time order, named by its time as survival's residuals.coxph
# names them, with the attribute "subject", the row name of each event's
# subject (the name its row has in the per-subject residuals), so that
# events at one time can be told apart.  The scaled residual is
# beta + D r I^-1, r the residual, I the information and D the number of
# events (those the rows stand for), as residuals.coxph forms it with the
# model-based variance I^-1.
event_residuals <- function(fit, scaled)
{
    m <- fit_moments(fit)
    r <- m$resid
    if (scaled) {
        s <- sum(m$count) * r %*% solve(m$info)
        r <- sweep(s, 2L, fit$coefficients, "+")
        dimnames(r) <- dimnames(m$resid)
    }
    attr(r, "subject") <- subject_names(fit)[m$row]
    r
}

# The per-subject residuals formed from the influence of each subject on
# the coefficients (the rows of beta_if, in the caller's order, NA for the
# rows na.exclude kept out): dfbeta is the influence, dfbetas the influence
# over the standard errors, score the influence times the information.
# `group`: NULL for one row per subject, else the group of each row, whose
# rows are summed (groups in sorted order, as rowsum() gives them).
influence_residuals <- function(fit, type, group)
{
    if (!isTRUE(fit$variance_ok))
        stop(call. = FALSE, sprintf("residuals of type \"%s\" need the variance of the coefficients; %s",
                                    type, if (fit$variance) "the fit could not compute it"
                                          else "refit with variance = TRUE"))
    B0 <- fit$beta_if
    B <- switch(type,
                dfbeta = B0,
                dfbetas = sweep(B0, 2L, fit$se, "/"),
                score = B0 %*% fit_moments(fit)$info)
    dimnames(B) <- dimnames(B0)
    if (is.null(group)) return(B)
    if (length(group) != nrow(B))
        stop(call. = FALSE, sprintf("'collapse' has %d values for the %d rows of the fit",
                                    length(group), nrow(B)))
    keep <- !is.na(group) & stats::complete.cases(B)
    rowsum(B[keep, , drop = FALSE], group[keep])
}

residuals.fgweight <- function(object, type = c("score", "schoenfeld", "scaledsch", "dfbeta", "dfbetas"),
                               collapse, ...)
{
    type <- match.arg(type)
    refuse_strata(object, "residuals()", "they are formed from the risk sets of one baseline hazard")
    if (type %in% c("schoenfeld", "scaledsch"))
        return(event_residuals(object, type == "scaledsch"))
    # (several rows per subject: by default the subjects' sums of their
    # rows' parts, the subjects' influence)
    group <- if (missing(collapse)) { if (several_rows(object)) object$id else object$cluster }
             else if (isFALSE(collapse)) NULL
             else collapse
    influence_residuals(object, type, group)
}

# predict(type = "lp" | "risk"): the linear predictor (x - m)'beta, m the
# fit's means (reference "sample", as survival's predict.coxph centres
# it) or 0 (reference "zero"), or the relative subdistribution hazard
# exp((x - m)'beta), for the rows of newdata or, without newdata, for the
# subjects of the fit (caller's order, NA for the rows na.exclude kept
# out).  With se.fit, list(fit, se.fit), the standard errors from the
# fit's robust variance V: se(lp) = sqrt((x - m)' V (x - m)) and
# se(risk) = risk se(lp).
predict_lp <- function(object, newdata, type, se.fit, reference)
{
    X <- if (is.null(newdata)) model.matrix.fgweight(object) else new_design(object, newdata)
    Xc <- sweep(X, 2L, if (reference == "sample") object$means else 0)
    lp <- stats::setNames(drop(Xc %*% object$coefficients), rownames(X))
    fit <- if (type == "risk") exp(lp) else lp
    padded <- function(v)
        if (is.null(newdata) && !is.null(object$na.action)) stats::naresid(object$na.action, v) else v
    if (!se.fit) return(padded(fit))
    if (!isTRUE(object$variance_ok))
        stop(call. = FALSE, "the fit has no variance: standard errors cannot be computed (use se.fit = FALSE)")
    se <- stats::setNames(sqrt(rowSums((Xc %*% object$var) * Xc)), names(fit))
    if (type == "risk") se <- fit * se
    list(fit = padded(fit), se.fit = padded(se))
}
