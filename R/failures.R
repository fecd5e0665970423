# The cause of a failed Newton-Raphson iteration of the scalable engine,
# in words that name the column, read from why the iteration stopped and
# its last iterate and information (the engine's regression_fit and
# censoring_fit): a coefficient running off to infinity (separation), a
# singular information (collinear columns among the subjects at risk), a
# censoring covariate on a small scale, too few events.

# A coefficient whose information at the last iterate is below this share
# of count * sd^2, what the information of a column of standard deviation
# sd over count events is when its coefficient is near zero, has run off:
# its risk sets hold no variation of the column any more.
collapse_share <- 1e-3

# The columns whose coefficient has run off (collapse_share), by index,
# largest first.  outcome: the engine's iteration (stop, iterate, info);
# spread: the columns' standard deviations; count: the events the
# information sums over.
runaway_columns <- function(outcome, spread, count)
{
    info <- outcome$info
    if (is.null(info) || !length(outcome$iterate)) return(integer())
    share <- diag(info) / (count * spread^2)
    which(share < collapse_share)[order(share[share < collapse_share])]
}

# A sentence on the coefficients cols that run off: their value at the
# last iterate and their direction, and what separation means for them.
#  names  the columns' names; coef  "coefficient" or "censoring
#  coefficient"; events, who  what the information sums over ("the
#  events of the cause of interest", "the censorings") and who has them
runaway_text <- function(outcome, cols, names, coef, events, who)
{
    one <- length(cols) == 1L
    b <- outcome$iterate[cols]
    sprintf("the %s%s of %s run%s off to infinity (%s at the last iterate, where %s information has collapsed to %s): %s are separated by %s (monotone likelihood: at their times, %s %s among those at risk, or nearly so), so that %s no finite estimate; remove %s, or merge the categories that separate them",
            coef, if (one) "" else "s", name_list(names[cols]), if (one) "s" else "",
            and_list(sprintf("'%s' %s", names[cols], signif_text(b))),
            if (one) "its" else "their",
            and_list(signif_text(diag(outcome$info)[cols], 2)), events,
            name_list(names[cols]), who,
            if (!one) "have extreme values of them"
            else sprintf("have the %s value of '%s'", if (b > 0) "largest" else "smallest", names[cols]),
            if (one) "it has" else "they have", if (one) "it" else "them")
}

# Numbers to `digits` significant digits, each formatted alone.
signif_text <- function(x, digits = 3L) vapply(x, function(v) format(signif(v, digits)), "")

# A sentence on the collinear columns of an information matrix, from
# aliased_columns() with a loose tolerance ("" when none is found).
collinear_text <- function(info, names, tol)
{
    aliased <- if (!is.null(info)) aliased_columns(info, tol) else list()
    if (!length(aliased)) return("")
    cols <- as.integer(names(aliased))
    paste(sprintf("'%s' is nearly a linear combination of %s", names[cols],
                  vapply(aliased, function(k) if (length(k)) name_list(names[k]) else "nothing", "")),
          collapse = "; ")
}

# The cause of the failed iteration of the coefficients, as a clause to
# follow "did not converge with ... censoring weights", or NULL when the
# engine gave none (the reference engine).
regression_failure <- function(raw, prepared)
{
    out <- raw$regression_fit
    if (is.null(out)) return(NULL)
    names <- names(prepared$spread)
    events <- prepared$counts[["events"]]
    few <- if (events <= prepared$p)
        sprintf("the data have %d event%s of the cause of interest for %d coefficients, too few to estimate them; ",
                events, if (events == 1L) "" else "s", prepared$p)
    else ""
    run <- runaway_columns(out, prepared$spread, events)
    cause <- if (length(run))
        runaway_text(out, run, names, "coefficient", "the events of the cause of interest",
                     "those with the event")
    else stop_text(out, names, ", among the subjects at risk at the event times",
                   "the risk scores exp(x'beta) at the estimate leave the range in which the risk-set sums are exact")
    if (is.null(cause)) NULL else paste0(few, cause)
}

# Why an iteration stopped without a coefficient running off, as a
# clause: a singular information (with its collinear columns, `among`
# saying among whom), too many steps, a step that left the finite
# numbers, or risk scores out of the sums' range (`range`); NULL for
# another stop.  out: the engine's iteration; names: its columns.
stop_text <- function(out, names, among, range)
{
    switch(out$stop,
           singular = , collapsed = {
               what <- collinear_text(out$info, names, 1e-6)
               sprintf("the information matrix became singular at iteration %d%s", out$steps + 1L,
                       if (nzchar(what)) sprintf(" (%s%s)", what, among) else "")
           },
           max_iter = sprintf("%d Newton-Raphson steps without convergence", out$steps),
           not_finite = "a Newton-Raphson step left the finite numbers",
           out_of_range = range,
           NULL)
}

# The cause of a failed censoring Cox model, as a clause to follow "the
# ... model of the censoring times could not be fitted", or NULL when the
# engine gave none.  small_det: its information's determinant fell below
# the floor of the censoring fit (1e-5), told apart as columns of a small
# information (a small scale) or nearly collinear columns.
censoring_failure <- function(raw, prepared)
{
    out <- raw$censoring_fit
    if (is.null(out) || identical(out$stop, "converged")) return(NULL)
    names <- names(prepared$spread_c)
    run <- runaway_columns(out, prepared$spread_c, prepared$counts[["censored"]])
    if (length(run))
        return(runaway_text(out, run, names, "censoring coefficient", "the censorings",
                            "those censored"))
    if (out$stop == "small_det")
        return(sprintf("its information matrix is near-singular (determinant below 1e-5): %s",
                       small_information_text(out$info, names, prepared$spread_c)))
    cause <- stop_text(out, names, "",
                       "the censoring risk scores exp(z'gamma) leave the range in which its sums are exact")
    if (out$stop %in% c("singular", "collapsed")) sub("^the information", "its information", cause)
    else cause
}

# Why the determinant of an information matrix is small: its
# determinant is the product of its diagonal and of the determinant of
# its correlation form, so that either columns of a small information or
# nearly collinear columns make it small.  The engine judges the
# information of covariates standardised to the range [-1, 1], on which
# a covariate's scale does not matter: a small information is one that
# the censorings hardly vary in.  A sentence naming them.
small_information_text <- function(info, names, spread)
{
    d <- diag(info)
    if (det(info / sqrt(outer(d, d))) < 1e-2) {
        what <- collinear_text(info, names, 1e-2)
        if (nzchar(what)) return(sprintf("the censoring covariates are nearly collinear (%s)", what))
    }
    share <- d / spread^2
    small <- order(share)[seq_len(max(1L, sum(share < 1)))]
    one <- length(small) == 1L
    sprintf("the information of the censoring coefficient%s of %s is small (%s, for a standard deviation of %s): the censored subjects hardly differ from those at risk in %s; leave %s out of the censoring model",
            if (one) "" else "s", name_list(names[small]), and_list(signif_text(d[small], 2)),
            and_list(signif_text(spread[small], 2)), if (one) "it" else "them",
            if (one) "it" else "them")
}

# What makes the censoring Cox model's information, which its fit passed,
# fail the variance's test (its inverse, or with strata a determinant
# of at least 1e-4), as " (...)" after the warning that says so; "" when
# the engine gave no information (the reference engine).
censoring_information_cause <- function(raw, prepared)
{
    info <- raw$censoring_fit$info
    if (is.null(info)) return("")
    sprintf(" (%s)", small_information_text(info, names(prepared$spread_c), prepared$spread_c))
}
