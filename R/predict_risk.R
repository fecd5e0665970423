# predictRisk() for "fgweight" fits, the method of riskRegression's
# generic through which Score() and its relatives assess a model's
# predictions.  Registered in .onLoad (R/zzz.R) only when riskRegression
# is present; see man/predictRisk.fgweight.Rd.

# The predicted cumulative incidence of the fit's cause at `times` for
# each row of `newdata`: an nrow(newdata) x length(times) matrix, row i
# the curve of predict() for row i (without standard errors).  `cause`,
# when given, must be the fit's cause: a Fine-Gray fit models the
# incidence of that cause alone.  It is compared as text, because callers
# such as Score() pass the cause as the label of a status level.
predictRisk.fgweight <- function(object, newdata, times, cause, ...)
{
    if (!missing(cause) && !identical(as.character(cause), as.character(object$cause))) {
        asked <- paste(format(cause), collapse = ", ")
        stop(call. = FALSE, sprintf(
            "the fit models the cumulative incidence of cause %s, not of cause %s: fit a model for cause %s",
            format(object$cause), asked, asked))
    }
    if (missing(newdata)) stop(call. = FALSE, "'newdata' is needed: the rows whose risks are predicted")
    if (missing(times)) stop(call. = FALSE, "'times' is needed: the times at which risks are predicted")
    p <- stats::predict(object, newdata, times = times, se.fit = FALSE)$cif
    unname(t(p))
}
