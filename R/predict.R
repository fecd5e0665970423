# Predicted cumulative incidence of the cause of interest and its plot.

# The influence of every subject on the baseline cumulative hazard at the
# given event-time indices (1 ... nevtime; 0 stands for a time before the
# first event, where the hazard is 0 and so is its influence).  Returns an
# n x length(event_index) matrix in the caller's row order (with the NA
# rows of na.exclude).  This is the one place that reads the hazard
# influence: the reference engine stores all of it; the scalable engine
# computes the columns asked for, each distinct one once, from its sorted
# data (hazard_fit()).
hazard_influence <- function(fit, event_index)
{
    out <- matrix(0, result_rows(fit), length(event_index))
    pos <- event_index > 0
    if (any(pos)) {
        u <- sort(unique(event_index[pos]))
        H <- engine_adapter(fit)$hazard_influence(fit, u)
        out[, pos] <- H[, match(event_index[pos], u), drop = FALSE]
    }
    out
}

# A scalable fit as scalable_hazard_influence() reads it, assembled from
# the fitted object's sorted data (no copies of them) and its
# hazard_state; the object holds no coefficient influence, which the
# engine forms again from the data at the coefficients (from_score), or,
# with a propensity model, is formed here with its correction.
hazard_fit <- function(fit)
{
    if (is.null(fit$hazard_state)) stop("the fit has no variance")
    refuse_strata(fit, "the influence of the subjects on the baseline hazard", "the engine forms it for one baseline hazard")
    s <- fit$sorted
    state <- engine_state(s$time, s$code, s$X, if (ncol(s$Zc)) s$Zc, s$strata,
                          engine_weights(s$weights, frequency_weights(fit)),
                          engine_entry(s$entry), fit$cens.correction,
                          ties = fit_ties(fit))
    with_propensity_influence(list(beta = fit$coefficients, gamma = fit$hazard_state$gamma,
                                   beta_if = NULL, from_score = TRUE,
                                   event_time = fit$basehaz$time, state = state),
                              fit$propensity)
}

# For the distinct event-time indices u (all > 0), the sums over subjects
# that the delta method needs: s2[k] = sum_i H_ik^2 and the p-vector
# C[k, ] = sum_i H_ik B_i, where H is the hazard influence at u[k] and B
# the coefficient influence (its complete rows).  With clusters, H_i and
# B_i are the sums over the subjects of cluster i, so that s2 and C are
# the clustered moments.  A scalable fit's engine forms them at every
# event time at once, in its own sorted order with its coefficient
# influence and clusters (scalable_hazard_moments()), and the ones asked
# for are picked.  For the reference engine, which fits no clusters, the
# columns of H are taken a block at a time, so that no more than about
# `budget` of its entries exist at once.
hazard_moments <- function(fit, u, budget = 2^24)
{
    m <- length(u)
    s2 <- numeric(m)
    C <- matrix(0, m, length(fit$coefficients))
    if (!m) return(list(s2 = s2, C = C))
    engine_adapter(fit)$hazard_moments(fit, u, budget)
}

# hazard_moments() from the stored influences (the reference engine's).
stored_hazard_moments <- function(fit, u, budget)
{
    m <- length(u)
    s2 <- numeric(m)
    C <- matrix(0, m, length(fit$coefficients))
    B <- fit$beta_if
    keep <- stats::complete.cases(B)
    B <- B[keep, , drop = FALSE]
    width <- max(1L, floor(budget / max(1, nrow(B))))
    for (first in seq(1L, m, by = width)) {
        idx <- first:min(m, first + width - 1L)
        H <- hazard_influence(fit, u[idx])[keep, , drop = FALSE]
        s2[idx] <- colSums(H * H)
        C[idx, ] <- crossprod(H, B)
    }
    list(s2 = s2, C = C)
}

# The regression terms with what is needed to rebuild the design of new
# data as it was built for the fit: "predvars", the variables' calls with
# the constants that poly(), ns(), scale() and the like computed from the
# data filled in (by makepredictcall, as model.frame records them), and
# "dataClasses", the class of each variable.  Both are taken from the
# terms of the model frame, which holds the variables of the regression
# and of the censoring model; the regression's are picked by position.
# Returns the terms without the response.
prediction_terms <- function(terms, model_frame)
{
    frame_terms <- attr(model_frame, "terms")
    label <- function(tt) vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
    at <- match(label(terms), label(frame_terms))
    attr(terms, "predvars") <- as.call(c(quote(list),
                                         as.list(attr(frame_terms, "predvars"))[-1L][at]))
    attr(terms, "dataClasses") <- attr(frame_terms, "dataClasses")[at]
    stats::delete.response(terms)
}

# Every variable of the model must be a column of `newdata`, so that none
# is silently taken from the formula's environment (where the data of the
# fit may still be); only a single number found there (a cut-off, say)
# may be left out.
check_newdata_columns <- function(terms, newdata)
{
    vars <- all.vars(attr(terms, "variables"))
    env <- environment(terms)
    for (v in setdiff(vars, names(newdata))) {
        value <- get0(v, envir = env, inherits = TRUE)
        if (!(is.atomic(value) && length(value) == 1L))
            stop(call. = FALSE, sprintf("'newdata' has no column '%s', a covariate of the model (%s)",
                                        v, paste(vars, collapse = ", ")))
    }
    invisible()
}

# The factors of the model frame of new data set to the levels of the
# fit, so that model.matrix() codes them with the fit's contrasts; a value
# the fit never saw, or a non-factor where the fit had a factor, is an
# error naming the covariate and its levels.
with_fit_levels <- function(mf, xlevels)
{
    for (v in names(xlevels)) {
        x <- mf[[v]]
        lev <- xlevels[[v]]
        shown <- paste(lev, collapse = ", ")
        if (!(is.factor(x) || is.character(x)))
            stop(call. = FALSE, sprintf("'newdata': '%s' must be a factor or character, as in the fit (levels %s)",
                                        v, shown))
        new <- setdiff(unique(as.character(x[!is.na(x)])), lev)
        if (length(new))
            stop(call. = FALSE, sprintf("'newdata': '%s' has the level%s %s, not seen in the fit (levels %s)",
                                        v, if (length(new) > 1L) "s" else "",
                                        paste(new, collapse = ", "), shown))
        mf[[v]] <- factor(x, levels = lev)
    }
    mf
}

# Design rows for new covariate values, built as in the fit: the
# variables evaluated by the fit's "predvars", factors coded with the
# fit's levels and contrasts.  Without newdata, the mean design row.
new_design <- function(object, newdata)
{
    if (is.null(newdata))
        return(matrix(object$means, 1L, dimnames = list("mean", names(object$means))))
    if (!is.data.frame(newdata)) stop(call. = FALSE, "'newdata' must be a data frame")
    if (!nrow(newdata)) stop(call. = FALSE, "'newdata' has no rows")
    tt <- object$terms
    check_newdata_columns(tt, newdata)
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass)
    mf <- with_fit_levels(mf, object$xlevels)
    if (!is.null(attr(tt, "dataClasses"))) stats::.checkMFClasses(attr(tt, "dataClasses"), mf)
    X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    if (!identical(colnames(X), names(object$coefficients)))
        stop(call. = FALSE, "'newdata' does not give the covariates of the model")
    X
}

# The index of the event time in force at each requested time (0 before
# the first event time).  A reference fit's event times are its data
# rounded to single precision, so the requested times are rounded the same
# way: a time given as in the data finds the event at that time.
event_index <- function(object, times)
{
    findInterval(engine_adapter(object)$event_times(times), object$basehaz$time)
}

conf_types <- c("log-log", "plain", "log")

# Checks the confidence level and the scale of the limits; returns the
# scale, one of conf_types (unambiguous abbreviations accepted).
check_conf <- function(conf.int, conf.type)
{
    if (!is.numeric(conf.int) || length(conf.int) != 1L || is.na(conf.int) ||
        conf.int <= 0 || conf.int >= 1)
        stop(call. = FALSE, "'conf.int' must be a single number between 0 and 1, such as 0.95")
    if (identical(conf.type, conf_types)) return(conf_types[1L])
    at <- if (is.character(conf.type) && length(conf.type) == 1L) pmatch(conf.type, conf_types) else NA
    if (is.na(at))
        stop(call. = FALSE, sprintf("'conf.type' must be one of %s",
                                    paste0("\"", conf_types, "\"", collapse = ", ")))
    conf_types[at]
}

# Pointwise confidence limits of the cumulative incidence F from its
# standard error, symmetric on one of three scales and mapped back:
#   "plain"    F itself, cut to [0, 1];
#   "log"      log F, whose standard error is se / F (upper limit capped at 1);
#   "log-log"  u = log(-log(1 - F)) = log L0(t) + x' beta, whose standard
#              error is se / ((1 - F) (-log(1 - F))), limits in (0, 1).
# Where F = 0 (before the first event) both limits are 0.
conf_limits <- function(cif, se, conf.int, conf.type)
{
    z <- stats::qnorm((1 + conf.int) / 2)
    zero <- cif <= 0
    lim <- switch(conf.type,
        plain = list(lower = pmax(cif - z * se, 0), upper = pmin(cif + z * se, 1)),
        log = {
            w <- exp(z * se / cif)
            list(lower = cif / w, upper = pmin(cif * w, 1))
        },
        `log-log` = {
            u <- log(-log1p(-cif))
            w <- z * se / ((1 - cif) * -log1p(-cif))
            list(lower = -expm1(-exp(u - w)), upper = -expm1(-exp(u + w)))
        })
    if (conf.type != "plain")
        for (side in names(lim)) lim[[side]][zero] <- 0
    lim
}

predict.fgweight <- function(object, newdata, times, se.fit = type == "cif", conf.int = 0.95,
                             conf.type = c("log-log", "plain", "log"),
                             type = c("cif", "lp", "risk"), reference = c("sample", "zero"), id, ...)
{
    # (the default of se.fit, evaluated after this: standard errors of
    # the incidence, none of the linear predictor unless asked for, as
    # predict.coxph)
    type <- match.arg(type)
    if (type != "cif" && !missing(id))
        stop(call. = FALSE, "'id' (a covariate path) applies to the cumulative incidence, type = \"cif\"")
    if (type != "cif" && !is.null(object$time_varying))
        stop(call. = FALSE, "the linear predictor of a fit with time-varying terms changes with time: predict(type = \"cif\") takes them along time")
    if (type != "cif")
        return(predict_lp(object, if (!missing(newdata)) newdata, type, se.fit,
                          match.arg(reference)))
    conf.type <- check_conf(conf.int, conf.type)
    if (missing(times)) times <- c(0, hazard_times(object))
    ids <- if (!missing(id)) {
        if (missing(newdata)) stop(call. = FALSE, "'id' names the paths of 'newdata': give 'newdata' as well")
        eval(substitute(id), newdata, parent.frame())
    }
    if (!is.null(ids) && !is.null(object$rstrata))
        stop(call. = FALSE, "predict() along a covariate path (id) takes a fit with one baseline hazard, and this fit has strata in the regression")
    if (!is.null(object$time_varying)) {
        if (missing(newdata))
            stop(call. = FALSE, "a fit with time-varying terms predicts for the covariates in 'newdata': give it")
        paths <- time_varying_paths(object, newdata, ids)
        return(path_prediction(object, paths$newdata, paths$ids, times, se.fit, conf.int, conf.type))
    }
    if (!is.null(ids)) return(path_prediction(object, newdata, ids, times, se.fit, conf.int, conf.type))
    cif_prediction(object, if (missing(newdata)) NULL else newdata, times, se.fit, conf.int,
                   conf.type, time_names = format(times))
}

# What every prediction of the incidence needs: the baseline hazard,
# the variance when standard errors are asked for, and times that are
# numbers.
check_prediction <- function(object, times, se.fit)
{
    if (!object$variance)
        stop("the fit holds no baseline hazard: refit with variance = TRUE (cens.correction = FALSE is quick)")
    if (se.fit && !isTRUE(object$variance_ok))
        stop("the fit has no variance: standard errors cannot be computed (use se.fit = FALSE)")
    if (!nrow(object$basehaz))
        stop("the fit holds no baseline hazard: the engine could not compute it (see the warning of the fit)")
    if (!is.numeric(times) || anyNA(times)) stop("'times' must be numbers")
    invisible()
}

# The predicted incidence of predict.fgweight() at `times` for the rows of
# newdata (NULL: the mean covariates), its standard errors (se.fit) and
# limits; the rows of the matrices named time_names (NULL: not named, as
# plot() draws them), the columns by the covariate rows.
cif_prediction <- function(object, newdata, times, se.fit, conf.int, conf.type, time_names)
{
    bh <- object$basehaz
    check_prediction(object, times, se.fit)
    X <- new_design(object, newdata)
    beta <- object$coefficients
    eta <- drop(X %*% beta)
    nt <- length(times)
    nx <- nrow(X)
    # the event index in force at each time (rows) for each covariate row
    # (columns), in its regression stratum's hazard
    E <- strata_event_index(object, newdata, times, nx)
    if (is.null(E)) E <- matrix(event_index(object, times), nt, nx)
    L0 <- matrix(c(0, bh$hazard)[E + 1L], nt, nx)
    rs <- exp(eta)
    cif <- 1 - exp(-L0 * rep(rs, each = nt))
    dimnames(cif) <- list(time_names, rownames(X))
    out <- list(time = times, cif = cif, conf.int = conf.int, conf.type = conf.type)
    if (se.fit) {
        # Influence of subject i on F(t | x), by the delta method:
        #   IF_i = exp(-L0(t) r) r (IF_L0,i(t) + L0(t) x' IF_beta,i),  r = exp(x' beta)
        # whose sum of squares over i is, with H_i = IF_L0,i(t), B_i = IF_beta,i,
        #   sum H_i^2 + 2 L0(t) x' sum H_i B_i + L0(t)^2 x' var(beta) x.
        # The sums over subjects are taken once for each distinct event time.
        u <- sort(unique(E[E > 0]))
        mom <- if (is.null(object$rstrata)) hazard_moments(object, u)
               else list(s2 = object$rstrata$s2[u], C = object$rstrata$C[u, , drop = FALSE])
        V <- object$var
        se <- matrix(0, nt, nx, dimnames = dimnames(cif))
        for (j in seq_len(nx)) {
            x <- X[j, ]
            pos <- E[, j] > 0
            k <- match(E[pos, j], u)
            v <- mom$s2[k] + 2 * L0[pos, j] * drop(mom$C[k, , drop = FALSE] %*% x) +
                L0[pos, j]^2 * drop(crossprod(x, V %*% x))
            se[pos, j] <- (1 - cif[pos, j]) * rs[j] * sqrt(pmax(v, 0))
        }
        # the sums are those of the hazard at covariates zero, whose
        # square may leave the double range when zero lies far from the
        # data on the scale of the coefficients
        if (any(!is.finite(se) & is.finite(cif)))
            stop(call. = FALSE, "the standard errors of the predicted incidence are beyond the double-precision range: they are formed from the baseline hazard at covariates zero, which lies far from the data (a covariate such as a calendar year or an income: subtract a central value from it)")
        out$se <- se
        out[c("lower", "upper")] <- conf_limits(cif, se, conf.int, conf.type)
    }
    class(out) <- "predict.fgweight"
    out
}

# One row per covariate row and time: the row's label (the row name of
# newdata, or "mean"), the time, the incidence and, when computed, its
# standard error and limits.
as.data.frame.predict.fgweight <- function(x, row.names = NULL, optional = FALSE, ...)
{
    nt <- length(x$time)
    out <- data.frame(row = rep(colnames(x$cif), each = nt), time = rep(x$time, ncol(x$cif)),
                      cif = as.vector(x$cif), stringsAsFactors = FALSE)
    for (f in c("se", "lower", "upper"))
        if (!is.null(x[[f]])) out[[f]] <- as.vector(x[[f]])
    if (!is.null(row.names)) rownames(out) <- row.names
    out
}

print.predict.fgweight <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    cat("Predicted cumulative incidence of the cause of interest\n")
    tab <- as.data.frame(x)
    if (!is.null(x$se))
        names(tab)[match(c("lower", "upper"), names(tab))] <-
            paste0(c("lower ", "upper "), round(100 * x$conf.int), "%")
    for (r in colnames(x$cif)) {
        cat("\nCovariate row ", r, ":\n", sep = "")
        print(tab[tab$row == r, -1L], digits = digits, row.names = FALSE)
    }
    invisible(x)
}

# The event times of a fit's hazard table in ascending order: the table's
# times, or with regression strata those of every stratum, each once.
hazard_times <- function(fit)
{
    if (is.null(fit$rstrata)) fit$basehaz$time else sort(unique(fit$basehaz$time))
}

# The event times at which plot() computes the standard errors of its
# bands: all of them, unless the fit is a scalable one whose hazard
# influence at every event time would hold more than `budget` entries;
# then evenly spaced event times (the first and the last included), as
# many as the budget allows but at least 200.  (The budget can be lowered
# with the option ketumo.band.budget, which the tests use.)
band_times <- function(x, budget = ketumo_option("ketumo.band.budget"))
{
    et <- hazard_times(x)
    ne <- length(et)
    n <- result_rows(x)
    if (!engine_adapter(x)$bands_budgeted || as.double(n) * ne <= budget) return(et)
    m <- min(ne, max(200L, floor(budget / n)))
    et[unique(round(seq(1, ne, length.out = m)))]
}

# The prediction that plot() draws: the incidence at 0 and every event
# time and, with `bands`, its standard errors and limits (the rows of the
# matrices not named by their times, whose formatting would cost more
# than the drawing at a million subjects).  Where
# band_times() thins the band points, each standard error is held from its
# band time to the next and the limits are formed around the curve.
plot_prediction <- function(x, newdata, bands)
{
    times <- c(0, hazard_times(x))
    btimes <- if (bands) c(0, band_times(x)) else times
    at <- function(times, se.fit)
        cif_prediction(x, newdata, times, se.fit, 0.95, conf_types[1L], time_names = NULL)
    if (length(btimes) == length(times)) return(at(times, bands))
    pr <- at(times, FALSE)
    pb <- at(btimes, TRUE)
    pr$se <- pb$se[findInterval(times, btimes), , drop = FALSE]
    dimnames(pr$se) <- dimnames(pr$cif)
    pr[c("lower", "upper")] <- conf_limits(pr$cif, pr$se, pr$conf.int, pr$conf.type)
    pr
}

# Labels of the curves from the covariate values of newdata, such as
# "age = 60, sex = F": the model's variables that are columns of newdata,
# numbers to four significant digits.  Without newdata, the row's name.
covariate_labels <- function(x, newdata, rows)
{
    vars <- intersect(all.vars(attr(x$terms, "variables")), names(newdata))
    if (!length(vars)) return(rows)
    value <- function(v) {
        col <- newdata[[v]]
        if (is.numeric(col)) vapply(col, format, "", digits = 4L) else as.character(col)
    }
    parts <- vapply(vars, function(v) paste(v, "=", value(v)), character(nrow(newdata)))
    apply(matrix(parts, nrow(newdata)), 1L, paste, collapse = ", ")
}

# Distinct colours for k curves: black for one, else k hues of equal
# chroma and luminance spaced evenly around the colour wheel.
curve_colours <- function(k)
{
    if (k == 1L) "black" else grDevices::hcl.colors(k, "Dark 3")
}

legend_keywords <- c("bottomright", "bottom", "bottomleft", "left", "topleft",
                     "top", "topright", "right", "center")

# The position of the legend as legend()'s x and y: one of its keywords,
# a pair c(x, y), or a list with x and y (what locator(1) returns).
legend_position <- function(pos)
{
    if (is.character(pos) && length(pos) == 1L && pos %in% legend_keywords)
        return(list(x = pos, y = NULL))
    if (is.numeric(pos) && length(pos) == 2L && all(is.finite(pos)))
        return(list(x = pos[1L], y = pos[2L]))
    if (is.list(pos) && all(c("x", "y") %in% names(pos)))
        return(list(x = pos$x, y = pos$y))
    stop(call. = FALSE, sprintf("'legend.pos' must be c(x, y) or one of %s",
                                paste0("\"", legend_keywords, "\"", collapse = ", ")))
}

# The range of what is drawn within xlim: the steps of the curves, and of
# the bands when present, that show between xlim[1] and xlim[2] (each
# step lasts to the next time, the last to `end`).
drawn_range <- function(pr, xlim, end)
{
    nxt <- c(pr$time[-1L], end)
    shown <- pr$time <= xlim[2L] & nxt >= xlim[1L]
    if (!any(shown)) return(c(0, 1))
    range(pr$cif[shown, ], pr$lower[shown, ], pr$upper[shown, ], na.rm = TRUE)
}

plot.fgweight <- function(x, newdata, conf.int = TRUE, col = NULL, lty = 1L, lwd = 2,
                          xlab = "Time", ylab = "Cumulative incidence",
                          xlim = NULL, ylim = NULL, legend = NULL,
                          legend.pos = "topleft", ...)
{
    pos <- legend_position(legend.pos)
    nd <- if (missing(newdata)) NULL else newdata
    pr <- plot_prediction(x, nd, conf.int && isTRUE(x$variance_ok))
    k <- ncol(pr$cif)
    col <- rep_len(if (is.null(col)) curve_colours(k) else col, k)
    lty <- rep_len(lty, k)
    lwd <- rep_len(lwd, k)
    # curves carried, as survival curves are, to the last follow-up time
    end <- max(x$last_time, pr$time)
    if (is.null(xlim)) xlim <- c(0, end)
    if (is.null(ylim)) ylim <- drawn_range(pr, xlim, end)
    graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab, ...)
    # a right-continuous step function through (time, y), ending at `end`
    sx <- c(rep(pr$time, each = 2L)[-1L], end)
    sy <- function(y) rep(y, each = 2L)
    if (!is.null(pr$lower))
        for (j in seq_len(k))
            graphics::polygon(c(sx, rev(sx)), c(sy(pr$lower[, j]), rev(sy(pr$upper[, j]))),
                              col = grDevices::adjustcolor(col[j], alpha.f = 0.15), border = NA)
    for (j in seq_len(k))
        graphics::lines(sx, sy(pr$cif[, j]), col = col[j], lty = lty[j], lwd = lwd[j])
    if (is.null(legend) && k > 1L) legend <- covariate_labels(x, nd, colnames(pr$cif))
    if (length(legend))
        graphics::legend(pos$x, pos$y, legend = legend, col = col, lty = lty, lwd = lwd, bty = "n")
    invisible(pr)
}
