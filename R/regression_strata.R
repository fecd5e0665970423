# strata() in the regression formula: each stratum its own baseline
# subdistribution hazard, the coefficients common, the censoring model
# that of all subjects whatever its own strata (see man/fgweight.Rd).

# The strata() term of the regression terms (special_term()), of one or
# more variables.
strata_term <- function(Terms)
    special_term(Terms, "strata", ", as strata(a, b) for their combinations")

# The regression strata of the model frame mf (its column var, a factor
# as strata() makes it), with the levels present; NULL without strata().
regression_strata <- function(mf, var)
{
    if (is.null(var)) return(NULL)
    droplevels(as.factor(mf[[var]]))
}

# What a stratified fit refuses: the reference engine, and the weights of
# a propensity model, fitted and corrected for one baseline.
check_strata_design <- function(var, engine, propensity)
{
    if (is.null(var)) return(invisible())
    if (engine == "reference")
        stop(call. = FALSE, sprintf("the reference engine fits one baseline hazard, and the formula has %s; use engine = \"scalable\"", var))
    if (propensity)
        stop(call. = FALSE, sprintf("'propensity' does not go with %s in the formula: the propensity variance is formed for one baseline hazard", var))
    invisible()
}

# The regression strata of newdata for predict() and plot() of a
# stratified fit: the stratum of each row as a level of the fit's strata,
# an unknown level or a missing stratum an error.  NULL for a fit without
# strata.
newdata_strata <- function(object, newdata)
{
    rs <- object$rstrata
    if (is.null(rs)) return(NULL)
    expr <- str2lang(rs$var)
    env <- new.env(parent = environment(object$terms))
    env$strata <- survival::strata
    v <- tryCatch(eval(expr, newdata, env), error = function(e)
        stop(call. = FALSE, sprintf("newdata must give the regression stratum %s: %s",
                                    rs$var, conditionMessage(e))))
    v <- as.character(v)
    bad <- which(is.na(v) | !v %in% rs$levels)
    if (length(bad))
        stop(call. = FALSE, sprintf("the regression stratum %s of row %d of newdata (%s) is not one of the fit's strata (%s)",
                                    rs$var, bad[1L], v[bad[1L]], paste(rs$levels, collapse = ", ")))
    match(v, rs$levels)
}

# A method that does not take regression strata refuses them, naming why.
refuse_strata <- function(object, what, why)
{
    if (!is.null(object$rstrata))
        stop(call. = FALSE, sprintf("%s is not available for a fit with %s in the formula: %s",
                                    what, object$rstrata$var, why))
    invisible()
}

# The baseline hazard table of a fit, time, hazard and se at the event
# times, with regression strata (rs: list(var, levels)) a factor column
# strata, the strata one after the other, each at its own event times.
hazard_table <- function(raw, rs)
{
    bh <- data.frame(time = raw$event_time, hazard = raw$cum_haz, se = raw$cum_haz_se)
    if (is.null(rs)) return(bh)
    code <- if (is.null(raw$cum_haz_stratum)) integer(nrow(bh)) else raw$cum_haz_stratum
    bh$strata <- factor(rs$levels[code + 1L], levels = rs$levels)
    bh
}

# What a stratified fit keeps of its strata: the stratum variable and
# levels (rs, list(var, levels)) with the moments s2 and C of the hazard
# influence at every entry of the hazard table (hazard_moments(), which
# predictions read, clustered with clusters); NULL without strata.
strata_record <- function(rs, raw)
{
    if (is.null(rs)) return(NULL)
    C <- raw$hazard_C
    c(rs, list(s2 = raw$hazard_s2, C = if (!is.null(C)) matrix(C, nrow = length(raw$hazard_s2))))
}

# The index into the hazard table of the entry in force at each of the
# times (rows) for each row of newdata (columns), within the row's
# regression stratum: 0 before the stratum's first event time.  NULL for
# a fit without strata.  newdata must give the strata (newdata_strata()).
strata_event_index <- function(object, newdata, times, nx)
{
    if (is.null(object$rstrata)) return(NULL)
    if (is.null(newdata))
        stop(call. = FALSE, sprintf("the fit has a baseline hazard for each stratum of %s: give newdata with the stratum of each row",
                                    object$rstrata$var))
    h <- newdata_strata(object, newdata)
    bh <- object$basehaz
    at <- engine_adapter(object)$event_times(times)
    E <- matrix(0L, length(times), nx)
    for (j in seq_len(nx)) {
        rows <- which(as.integer(bh$strata) == h[j])
        k <- findInterval(at, bh$time[rows])
        E[k > 0, j] <- rows[k[k > 0]]
    }
    E
}

# A regression stratum without an event of interest (of positive weight)
# has a baseline hazard of 0 throughout, and so a predicted incidence of
# 0 with standard error 0: said once, at the fit, by name.
warn_empty_strata <- function(fit)
{
    rs <- fit$rstrata
    if (is.null(rs) || !nrow(fit$basehaz)) return(invisible())
    empty <- setdiff(rs$levels, as.character(fit$basehaz$strata))
    if (length(empty))
        warning(call. = FALSE, sprintf("the regression stratum %s of %s has no event of interest of positive weight: its baseline hazard is 0 throughout, and so is its predicted incidence",
                                       paste(empty, collapse = ", "), rs$var))
    invisible()
}
