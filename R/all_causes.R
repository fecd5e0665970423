# Fine-Gray models for every cause at once, fgweight(..., cause = "all"),
# their predicted cumulative incidences and the check that they hold
# together (the incidences of the causes sum to at most 1); see
# man/fgweight_all.Rd.

# The fits of every cause code the data hold other than the censoring
# code: fgweight()'s call `call` (cause = "all") evaluated again in `env`
# with each code as the cause, so that each fit is the one of that cause
# alone.  The censoring model depends only on which subjects are censored,
# so every fit has the same censoring weights.  Returns an object of
# class "fgweight_all": the fits named by cause, the causes, the
# censoring code and model, the number of subjects and the call.
fgweight_all <- function(call, env)
{
    codes <- all_cause_codes(call, env)
    fits <- lapply(codes, function(k) {
        one <- call
        one$cause <- k
        eval(one, env)
    })
    names(fits) <- as.character(codes)
    first <- fits[[1L]]
    structure(list(fits = fits, causes = names(fits), cencode = first$cencode,
                   censoring = first$censoring, n = first$n, call = call),
              class = "fgweight_all")
}

# The status codes of the response of fgweight()'s call other than the
# censoring code, as cif() finds them (cif_status): the values that occur,
# in increasing order (numbers for a numeric status), or the levels of a
# factor status that occur, in their order.  The response is evaluated
# with the call's data and subset; missing codes are left out.
all_cause_codes <- function(call, env)
{
    formula <- eval(call$formula, env)
    if (!inherits(formula, "formula") || length(formula) != 3L)
        stop(call. = FALSE, "'formula' must be a two-sided formula Surv(time, status) ~ covariates")
    fenv <- new.env(parent = environment(formula))
    fenv$Surv <- fg_surv
    lhs <- stats::as.formula(call("~", own_surv(formula[[2L]]), 1), fenv)
    mf <- call[c(1L, match(c("data", "subset"), names(call), 0L))]
    mf$formula <- lhs
    mf$na.action <- quote(stats::na.pass)
    mf[[1L]] <- quote(stats::model.frame)
    resp <- response_parts(eval(mf, env)[[1L]], entry = TRUE)
    if ("all" %in% resp$levels)
        stop(call. = FALSE, "the status factor has a level \"all\", which cause = \"all\" would not name: rename the level")
    cencode <- if (is.null(call$cencode)) 0 else eval(call$cencode, env)
    status <- resp$status[!is.na(resp$status)]
    labels <- cif_status(status, resp$levels, cencode)$labels
    if (is.null(resp$levels)) as.numeric(labels) else labels
}

print.fgweight_all <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    cat("Call:\n")
    print(x$call)
    first <- x$fits[[1L]]
    cat(sprintf("\nFine-Gray models for each of %d causes (%s); censoring weights: %s\n",
                length(x$causes), paste(x$causes, collapse = ", "), censoring_label(first)))
    for (k in x$causes) {
        fit <- x$fits[[k]]
        cat(sprintf("\nCause %s: %s events\n", k, format(subjects_of(fit)$counts[["events"]])))
        stats::printCoefmat(coef_table(fit), digits = digits, P.values = TRUE, has.Pvalue = TRUE,
                            signif.stars = FALSE, na.print = "NA")
    }
    n <- subjects_of(first)
    cat("\n", n$label, ", ", n$counts[["censored"]], " censored\n",
        dropped_label(length(first$na.action)), sep = "")
    cat("Standard errors: ", variance_label(first), "\n", sep = "")
    invisible(x)
}

# The summaries of the fits, one for each cause.
summary.fgweight_all <- function(object, ...)
    structure(lapply(object$fits, summary, ...), class = "summary.fgweight_all")

print.summary.fgweight_all <- function(x, ...)
{
    for (k in names(x)) {
        cat(sprintf("=== Cause %s ===\n", k))
        print(x[[k]], ...)
        cat("\n")
    }
    invisible(x)
}

# The coefficients, a column for each cause.
coef.fgweight_all <- function(object, ...)
    do.call(cbind, lapply(object$fits, stats::coef))

# Every cause's predicted incidence at `times` for the rows of newdata
# (missing: the mean covariates), with standard errors and limits as
# predict.fgweight() gives them (se.fit), arrays [time, row, cause]; `total` the sum
# over the causes [time, row] and `aalen_johansen` the nonparametric
# incidence of any event at the times in the fitted subjects (cif()).  A
# total above 1 is a warning (coherence_warning()).
predict.fgweight_all <- function(object, newdata, times, se.fit = TRUE, conf.int = 0.95,
                                 conf.type = c("log-log", "plain", "log"), ...)
{
    if (missing(times) || !is.numeric(times) || !length(times) || anyNA(times))
        stop(call. = FALSE, "'times' must be numbers")
    conf.type <- check_conf(conf.int, conf.type)
    nd <- if (missing(newdata)) NULL else newdata
    preds <- lapply(object$fits, cif_prediction, newdata = nd, times = times, se.fit = se.fit,
                    conf.int = conf.int, conf.type = conf.type, time_names = format(times))
    stack <- function(f) {
        a <- simplify2array(lapply(preds, `[[`, f))
        dim(a) <- c(length(times), ncol(preds[[1L]]$cif), length(preds))
        dimnames(a) <- c(dimnames(preds[[1L]]$cif), list(object$causes))
        a
    }
    cif <- stack("cif")
    out <- list(time = times, causes = object$causes, cif = cif,
                total = apply(cif, c(1L, 2L), sum),
                aalen_johansen = any_event_incidence(object$fits[[1L]], times),
                conf.int = conf.int, conf.type = conf.type)
    if (se.fit) for (f in c("se", "lower", "upper")) out[[f]] <- stack(f)
    class(out) <- "predict.fgweight_all"
    coherence_warning(out)
    out
}

# The Aalen-Johansen estimate (cif()) of the incidence of any event, the
# sum of every cause's, at `times` in the subjects of a fit (with its case
# weights and entry times): the reference a sum of the models' incidences
# can be held against.
any_event_incidence <- function(fit, times)
{
    s <- fit$sorted
    d <- data.frame(time = s$time, event = as.integer(s$code > 0L))
    call <- quote(cif(Surv(time, event) ~ 1, data = d))
    if (!is.null(s$entry)) {
        d$entry <- s$entry
        call$formula <- quote(Surv(entry, time, event) ~ 1)
    }
    if (!is.null(s$weights)) {
        d$w <- s$weights
        call$weights <- quote(w)
    }
    aj <- eval(call)
    cv <- curve_of(aj, aj$groups[1L], aj$causes[1L])
    stats::setNames(step_value(cv$time, cv$est, times), format(times))
}

# The rows and times of a prediction of every cause where the incidences
# sum to more than 1: a data frame (row, time, total, excess = total - 1,
# aalen_johansen the nonparametric incidence of any event at that time),
# the largest excess first; no rows when they nowhere do.
incoherence <- function(pred)
{
    if (!inherits(pred, "predict.fgweight_all"))
        stop(call. = FALSE, "'pred' must be a prediction of fgweight(..., cause = \"all\")")
    over <- which(pred$total > 1, arr.ind = TRUE)
    if (!length(over)) over <- matrix(integer(), 0L, 2L)
    total <- pred$total[over]
    out <- data.frame(row = colnames(pred$total)[over[, 2L]], time = pred$time[over[, 1L]],
                      total = total, excess = total - 1,
                      aalen_johansen = unname(pred$aalen_johansen[over[, 1L]]),
                      stringsAsFactors = FALSE)
    out <- out[order(-out$excess), , drop = FALSE]
    rownames(out) <- NULL
    out
}

# A warning when the causes' incidences of a prediction sum to more than
# 1 somewhere, with the largest excess, its row and time.
coherence_warning <- function(pred)
{
    bad <- incoherence(pred)
    if (!nrow(bad)) return(invisible())
    warning(call. = FALSE, sprintf("the predicted cumulative incidences of the %d causes sum to more than 1 at %d of the %d (row, time) pairs; the largest excess is %s (total %s) for row %s at time %s, where the Aalen-Johansen incidence of any event in the data is %s: the separate Fine-Gray models do not hold together there (see incoherence())",
                                   length(pred$causes), nrow(bad), length(pred$total),
                                   format(bad$excess[1L], digits = 3L), format(bad$total[1L], digits = 4L),
                                   bad$row[1L], format(bad$time[1L]),
                                   format(bad$aalen_johansen[1L], digits = 3L)))
    invisible()
}

# One row per covariate row, time and cause.
as.data.frame.predict.fgweight_all <- function(x, row.names = NULL, optional = FALSE, ...)
{
    d <- dim(x$cif)
    out <- data.frame(row = rep(rep(dimnames(x$cif)[[2L]], each = d[1L]), d[3L]),
                      time = rep(x$time, d[2L] * d[3L]),
                      cause = rep(x$causes, each = d[1L] * d[2L]),
                      cif = as.vector(x$cif), stringsAsFactors = FALSE)
    for (f in c("se", "lower", "upper"))
        if (!is.null(x[[f]])) out[[f]] <- as.vector(x[[f]])
    rownames(out) <- row.names
    out
}

print.predict.fgweight_all <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    cat("Predicted cumulative incidence of every cause\n")
    for (r in colnames(x$total)) {
        cat("\nCovariate row ", r, ":\n", sep = "")
        tab <- data.frame(time = x$time, matrix(x$cif[, r, ], length(x$time),
                                                dimnames = list(NULL, paste("cause", x$causes))),
                          total = x$total[, r], `Aalen-Johansen` = unname(x$aalen_johansen),
                          check.names = FALSE)
        print(tab, digits = digits, row.names = FALSE)
    }
    bad <- incoherence(x)
    if (nrow(bad)) cat(sprintf("\nThe causes' incidences sum to more than 1 at %d (row, time) pairs: see incoherence()\n",
                               nrow(bad)))
    invisible(x)
}

# The causes' incidences for one row of newdata stacked over time, from 0
# to the last follow-up time, with a line at 1 (a stack above it is the
# incoherence of the separate models).
plot.fgweight_all <- function(x, newdata, col = NULL, xlab = "Time",
                              ylab = "Cumulative incidence (stacked)", xlim = NULL,
                              legend.pos = "topleft", ...)
{
    pos <- legend_position(legend.pos)
    if (!missing(newdata) && nrow(newdata) != 1L)
        stop(call. = FALSE, "'newdata' must have one row: the causes are stacked for one covariate row")
    nd <- if (missing(newdata)) NULL else newdata
    times <- sort(unique(c(0, unlist(lapply(x$fits, function(f) f$basehaz$time)))))
    cif <- vapply(x$fits, function(f)
        drop(cif_prediction(f, nd, times, FALSE, 0.95, conf_types[1L], NULL)$cif), times)
    cif <- matrix(cif, length(times))
    top <- t(apply(cif, 1L, cumsum))
    if (length(x$causes) == 1L) top <- t(top)
    k <- length(x$causes)
    col <- rep_len(if (is.null(col)) curve_colours(k) else col, k)
    end <- max(vapply(x$fits, `[[`, 0, "last_time"))
    if (is.null(xlim)) xlim <- c(0, end)
    graphics::plot(NA, xlim = xlim, ylim = c(0, max(1, top)), xlab = xlab, ylab = ylab, ...)
    sx <- c(rep(times, each = 2L)[-1L], end)
    sy <- function(v) rep(v, each = 2L)
    below <- rep(0, length(times))
    for (j in seq_len(k)) {
        graphics::polygon(c(sx, rev(sx)), c(sy(top[, j]), rev(sy(below))),
                          col = grDevices::adjustcolor(col[j], alpha.f = 0.6), border = NA)
        below <- top[, j]
    }
    graphics::abline(h = 1, lty = 2L)
    graphics::legend(pos$x, pos$y, legend = paste("cause", x$causes), fill = col, bty = "n")
    invisible(top)
}
