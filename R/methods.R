# Methods for "fgweight" objects: print, summary, coef, vcov, confint, nobs.

# A sentence naming the variance behind the standard errors.
variance_label <- function(object)
{
    if (!object$variance) return("no variance computed (variance = FALSE)")
    if (!isTRUE(object$variance_ok)) return("variance not available (see the warning of the fit)")
    sprintf("%s, %s the correction for the estimated %s censoring distribution%s%s",
            if (!is.null(object$cluster)) sprintf("clustered robust variance, %d clusters", object$n_clusters)
            else if (several_rows(object)) "robust sandwich variance, the rows' influence summed within each subject"
            else "robust sandwich variance",
            if (object$cens.correction) "with" else "without",
            object$censoring$label,
            if (is.null(subject_entry(object))) ""
            else if (object$cens.correction)
                " and for the estimated entry distribution (which enters the standard errors of the baseline hazard and of predictions only through the coefficients)"
            else " or entry distribution",
            if (is.null(object$propensity)) ""
            else "; it accounts for the estimated propensity model (which enters the standard errors of the baseline hazard and of predictions only through the coefficients)")
}

# The parts of the design beyond unweighted subjects entering at time 0
# (case weights, those of a propensity model named as such, frequency
# weights, delayed entry) as a sentence; "" when there are none.
design_label <- function(object)
{
    parts <- character()
    w <- object$weights
    ps <- object$propensity
    if (frequency_weights(object))
        parts <- c(parts, sprintf("frequency weights (%s to %s subjects a row)",
                                  format(min(w, na.rm = TRUE)), format(max(w, na.rm = TRUE))))
    else if (!is.null(w))
        parts <- c(parts, sprintf("%s (range %s to %s, sum %s)",
                                  if (is.null(ps)) "case weights"
                                  else sprintf("inverse-probability-of-treatment weights (%s) from an estimated propensity model (binomial glm, %s link)",
                                               ps$estimand, ps$link),
                                  format(min(w, na.rm = TRUE)), format(max(w, na.rm = TRUE)),
                                  format(sum(w, na.rm = TRUE))))
    if (several_rows(object))
        parts <- c(parts, sprintf("several rows per subject (%d subjects in %d rows, joined by id; the covariates of the row that covers each time, the last row's kept after a competing event)",
                                  object$subjects$n, object$n))
    rs <- object$rstrata
    if (!is.null(rs))
        parts <- c(parts, sprintf("a baseline hazard for each of the %d strata of %s (%s), the coefficients common",
                                  length(rs$levels), sub("^strata\\((.*)\\)$", "\\1", rs$var),
                                  paste(rs$levels, collapse = ", ")))
    e <- subject_entry(object)
    if (!is.null(e))
        parts <- c(parts, sprintf("delayed entry (%d of %d subjects enter after time 0, %d after the earliest exit)",
                                  sum(e > 0, na.rm = TRUE), length(e),
                                  sum(e > object$first_exit, na.rm = TRUE)))
    paste(parts, collapse = "; ")
}

# Whether a fit has several rows for some subject (id).
several_rows <- function(object) isTRUE(object$subjects$several)

# The entry times of the subjects of a fit (NULL without delayed entry):
# the entry of each row, or with several rows per subject the first row's
# of each subject, NULL when every subject enters at time 0 or before.
subject_entry <- function(object)
{
    if (!several_rows(object)) return(object$entry)
    e <- object$subjects$entry
    if (!is.null(e) && any(e > 0)) e
}

censoring_label <- function(object)
{
    cm <- object$censoring
    parts <- character()
    if (length(cm$covariates)) parts <- c(parts, paste("covariates", paste(cm$covariates, collapse = ", ")))
    if (length(cm$strata)) parts <- c(parts, sprintf("%d strata of %s", length(cm$strata),
                                                     paste(sub("^strata\\((.*)\\)$", "\\1", cm$strata_vars), collapse = ", ")))
    sprintf("%s%s%s%s", cm$label,
            if (length(parts)) paste0(" (", paste(parts, collapse = "; "), ")") else "",
            if (fit_ties(object) == "left")
                ", taken at the left limits G(t-): a censoring tied with an event comes after it (cens.ties = \"left\")"
            else "",
            if (identical(object$cens.weights, "all"))
                "; every subject in the risk set weighted by 1 / G_i(min(t, X_i)) (cens.weights = \"all\")"
            else "")
}

# A sentence naming the engine that fitted and how it was chosen.
engine_label <- function(object)
{
    what <- engine_adapter(object)$label
    if (is.null(object$engine_reason)) what
    else sprintf("%s, %s", what, object$engine_reason)
}

# The number of subjects of a fit, its counts of events of interest,
# competing events and censorings, and "<n> subjects" to print: its rows,
# or with frequency weights or several rows per subject (id) the subjects
# the rows stand for ("<n> subjects in <rows> rows").
subjects_of <- function(object)
{
    if (is.null(object$subjects))
        return(list(n = object$n, counts = object$counts, label = sprintf("%d subjects", object$n)))
    n <- object$subjects$n
    list(n = n, counts = object$subjects$counts,
         label = sprintf("%s subjects in %d rows", format(n), object$n))
}

# A line saying how many rows na.action removed ("" when none were).
dropped_label <- function(k)
{
    if (!k) return("")
    sprintf("%d row%s dropped for missing values\n", k, if (k == 1L) "" else "s")
}

coef_table <- function(object)
{
    b <- object$coefficients
    se <- object$se
    z <- b / se
    cbind(coef = b, `exp(coef)` = exp(b), `se(coef)` = se, z = z,
          p = 2 * stats::pnorm(-abs(z)))
}

print.fgweight <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    cat("Call:\n")
    print(x$call)
    cat("\nFine-Gray model for cause ", format(x$cause),
        "; censoring weights: ", censoring_label(x), "\n\n", sep = "")
    stats::printCoefmat(coef_table(x), digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, signif.stars = FALSE, na.print = "NA", ...)
    n <- subjects_of(x)
    cat("\n", n$label, ": ", n$counts[["events"]], " events of interest, ",
        n$counts[["competing"]], " competing events, ", n$counts[["censored"]],
        " censored\n", dropped_label(length(x$na.action)), sep = "")
    design <- design_label(x)
    if (nzchar(design)) cat("Design: ", design, "\n", sep = "")
    cat("Standard errors: ", variance_label(x), "\n", sep = "")
    cat("Engine: ", engine_label(x), "\n", sep = "")
    invisible(x)
}

summary.fgweight <- function(object, conf.int = 0.95, ...)
{
    tab <- coef_table(object)
    z <- stats::qnorm((1 + conf.int) / 2)
    b <- object$coefficients
    ci <- cbind(`exp(coef)` = exp(b), `exp(-coef)` = exp(-b),
                lower = exp(b - z * object$se), upper = exp(b + z * object$se))
    colnames(ci)[3:4] <- paste0(c("lower .", "upper ."), round(100 * conf.int))
    n <- subjects_of(object)
    structure(list(call = object$call, coefficients = tab, conf.int = ci,
                   conf.level = conf.int, n = n$n, rows = object$n, counts = n$counts,
                   cause = object$cause, censoring = censoring_label(object),
                   variance = variance_label(object), converged = object$converged,
                   engine = object$engine, engine_label = engine_label(object),
                   dropped = length(object$na.action), design = design_label(object),
                   censoring_model = object$censoring$label,
                   censoring_coefficients = object$censoring$coefficients),
              class = "summary.fgweight")
}

print.summary.fgweight <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    cat("Call:\n")
    print(x$call)
    cat("\nFine-Gray model for cause ", format(x$cause), "\n", sep = "")
    cat("Censoring weights: ", x$censoring, "\n", sep = "")
    cat("  n = ", format(x$n), if (!identical(x$n, x$rows)) sprintf(" (in %d rows)", x$rows),
        ", events of interest = ", x$counts[["events"]],
        ", competing events = ", x$counts[["competing"]], ", censored = ",
        x$counts[["censored"]], "\n", dropped_label(x$dropped), sep = "")
    if (nzchar(x$design)) cat("  ", x$design, "\n", sep = "")
    cat("\n")
    stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, na.print = "NA", ...)
    cat("\n")
    print(signif(x$conf.int, digits))
    if (!is.null(x$censoring_coefficients)) {
        cat("\nCensoring model: ", x$censoring_model, " of the censoring times\n", sep = "")
        stats::printCoefmat(x$censoring_coefficients, digits = digits, P.values = TRUE,
                            has.Pvalue = TRUE, na.print = "NA", ...)
    }
    cat("\nVariance: ", x$variance, "\n", sep = "")
    cat("Converged: ", x$converged, "\n", sep = "")
    cat("Engine: ", x$engine_label, "\n", sep = "")
    invisible(x)
}

coef.fgweight <- function(object, ...) object$coefficients

vcov.fgweight <- function(object, ...) object$var

# The number of subjects: the rows, or the sum of frequency weights.
nobs.fgweight <- function(object, ...) subjects_of(object)$n

confint.fgweight <- function(object, parm, level = 0.95, ...)
{
    b <- object$coefficients
    if (missing(parm)) parm <- names(b)
    else if (is.numeric(parm)) parm <- names(b)[parm]
    z <- stats::qnorm((1 + level) / 2)
    se <- object$se[parm]
    ci <- cbind(b[parm] - z * se, b[parm] + z * se)
    pct <- paste(format(100 * c((1 - level) / 2, (1 + level) / 2),
                        trim = TRUE, scientific = FALSE, digits = 3), "%")
    dimnames(ci) <- list(parm, pct)
    ci
}
