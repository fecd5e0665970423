# The fitting engines.  An engine takes the list made by prepare_fit()
# and returns the raw result in one standard form, in the sorted order of
# the prepared data:
#
#   beta        p coefficients (NA when the fit failed)
#   beta_var    p variances as the library computes them (sandwich diagonal)
#   beta_if     n x p influence of each subject on the coefficients
#               (reference engine; the scalable engine forms it again on
#               request, coefficient_influence())
#   var         the scalable engine's robust variance, the crossproduct of
#               the (cluster sums of the) rows of its influence (NULL for
#               the reference engine, whose var is crossprod(beta_if))
#   event_time  the event times of the cause of interest (nevtime of them)
#   cum_haz, cum_haz_se   baseline cumulative subdistribution hazard, its se
#   cum_haz_if  n x nevtime influence of each subject on cum_haz (reference
#               engine; NULL for the scalable engine, which computes
#               columns of it on request from hazard_state)
#   hazard_state  what the scalable engine needs for those columns beyond
#               the sorted data and beta_if (NULL for the reference engine)
#   converged   logical: the library left its flag untouched
#   cens_det_flag  the censoring fit's near-singularity flag (1 untouched)
#   status      the engine's outcome codes, in the order they happened
#   messages    their texts, as the reference engine's .C entry points
#               print them
#   regression_fit, censoring_fit   the scalable engine's Newton-Raphson
#               iterations of the coefficients and of the censoring Cox
#               model: list(stop, steps, iterate, info), why each stopped
#               and its last iterate and information (NULL for the
#               reference engine; censoring_fit NULL without a Cox model),
#               from which regression_failure() and censoring_failure()
#               name the cause of a failure
#
# The variance outputs are NULL when no variance was requested.  Turning
# the outcomes into R conditions is left to interpret_messages(), so that
# every engine is judged by the same rules.

# The engines' table of outcomes: list(code, name, text), from the library.
status_table <- function() .Call("ketumo_status_table", PACKAGE = "ketumo")

# The names of outcome codes (NA for a code the table does not have).
status_names <- function(codes)
{
    tab <- status_table()
    tab$name[match(codes, tab$code)]
}

# The texts of outcome codes, run together as the library prints them.
status_text <- function(codes)
{
    tab <- status_table()
    paste(tab$text[match(codes, tab$code, nomatch = 0L)], collapse = "")
}

# Fits with the reference (single-precision) engine through its .Call
# wrapper, which runs the entry point of the censoring model's variant and
# returns the outputs, cut to the event times written, with the outcome
# codes.  A subject's censoring martingale moves only its own stratum's
# baseline censoring hazard, so the corrected stratified variances come
# from the entries that pair it, through that hazard, only with the
# subjects of the same stratum (within = TRUE).
fit_reference <- function(prepared)
{
    as_double_matrix <- function(M) { storage.mode(M) <- "double"; M }
    res <- .Call("ketumo_reference_fit", as.double(prepared$time), as.integer(prepared$code),
                 as_double_matrix(prepared$X),
                 if (prepared$pc > 0L) as_double_matrix(prepared$Zc),
                 if (prepared$nstrata > 0L) as.integer(prepared$strata),
                 as.integer(prepared$nstrata),
                 if (prepared$variance) 1 else 0, if (prepared$cens.correction) 0 else 1,
                 isTRUE(prepared$cens.correction), PACKAGE = "ketumo")
    out <- list(beta = res$beta, converged = res$converged != 0L,
                cens_det_flag = res$cens_det_flag, status = res$status,
                messages = status_text(res$status))
    if (prepared$variance)
        out <- c(out, res[c("beta_var", "beta_if", "event_time", "cum_haz", "cum_haz_se",
                            "cum_haz_if")])
    out
}

# Calls the scalable (double-precision) engine on the sorted data.  It
# reports a failure by its `converged` flag and its outcome codes, and
# leaves out what it could not compute; both are put in the standard
# form here, so that interpret_messages() applies the same rules as to
# the reference engine.  Neither the n x p coefficient influence nor the
# n x nevtime hazard influence comes back: the engine returns the robust
# variance formed from the first, and forms both again on request from
# the sorted data and hazard_state, the censoring Cox coefficients (see
# hazard_fit()).  The case weights, entry times and clusters are
# passed only when given, so that a fit without them is the engine's plain
# right-censored fit; with clusters the engine adds the clustered sums of
# squares of the hazard influence (hazard_s2, clustered_hazard_se()).
fit_scalable <- function(prepared)
{
    p <- prepared$p
    cox <- prepared$pc > 0L
    args <- list(prepared$time, prepared$code, prepared$X,
                 Zc = if (cox) prepared$Zc else NULL,
                 strata = prepared$strata, variance = prepared$variance,
                 cens.correction = prepared$cens.correction, ties = prepared$cens.ties)
    if (!is.null(prepared$weights)) args$weights <- prepared$weights
    if (isTRUE(prepared$frequency)) args$frequency <- TRUE
    args$entry <- entry_in_effect(prepared$entry, prepared$time)
    if (!is.null(prepared$cluster)) args$cluster <- prepared$cluster
    if (!is.null(prepared$rstrata)) args$rstrata <- prepared$rstrata
    # (with regression strata the coefficient influence is kept: no later
    # engine call forms it again)
    args$influence <- !is.null(prepared$rstrata)
    # a lack of memory comes back as a result; an error is a fault of the call
    fit <- tryCatch(
        do.call(scalable_fit, args),
        error = function(e)
            ketumo_stop("ketumo_engine_failed", "the scalable engine failed: ", conditionMessage(e)))
    if (isTRUE(fit$out_of_range))
        ketumo_stop("ketumo_out_of_range", "the coefficients, their variance or the information lie beyond the double-precision range on the scale of the covariates (a covariate on a scale such as 1e-160 or 1e300): rescale it")
    if (isTRUE(fit$weight_lost > 0L))
        ketumo_warning("ketumo_weight_lost", sprintf(
            "the estimated entry distribution is 0 at the time of %d competing event%s: in the censoring stratum, everybody under observation just after a later entry time entered at that time, so the weight of %s in later risk sets is undefined and %s left out of them",
            fit$weight_lost, if (fit$weight_lost == 1L) "" else "s",
            if (fit$weight_lost == 1L) "this subject" else "these subjects",
            if (fit$weight_lost == 1L) "it is" else "they are"))
    out <- list(beta = if (is.null(fit$beta)) rep(NA_real_, p) else as.double(fit$beta),
                converged = isTRUE(fit$converged),
                cens_det_flag = if (cox && !is.null(fit$cens_det_flag)) fit$cens_det_flag
                                else NA_real_,
                status = fit$status, messages = status_text(fit$status))
    if (prepared$variance) {
        nev <- length(fit$event_time)
        or_na <- function(x, len) if (is.null(x)) rep(NA_real_, len) else as.double(x)
        out$beta_var <- or_na(fit$beta_var, p)
        out$var <- fit$robust_var
        out$event_time <- or_na(fit$event_time, 0L)
        out$cum_haz <- or_na(fit$cum_haz, nev)
        out$cum_haz_se <- or_na(fit$cum_haz_se, nev)
        out$cum_haz_stratum <- fit$cum_haz_stratum
        if (!is.null(prepared$rstrata)) out[c("hazard_C", "beta_if")] <- list(fit$C, fit$beta_if)
        out$cum_haz_if <- NULL
        if (!is.null(fit$robust_var)) out$hazard_state <- list(gamma = fit$gamma)
        out$hazard_s2 <- fit$s2
    }
    out$gamma <- fit$gamma
    out$gamma_var <- fit$gamma_var
    out$regression_fit <- fit$regression_fit
    out$censoring_fit <- fit$censoring_fit
    out
}

# The reference engine's influence of the baseline hazard leaves out the
# term from the estimated censoring distribution, and so do its standard
# errors of the hazard.  Both are replaced by their complete forms,
# computed in double precision at the library's coefficients and
# coefficient influence on the data as the library saw them (times and
# covariates rounded to single precision, so that the event times are the
# library's own).  The censoring Cox model's coefficients and their
# variance come from the same double-precision fit of the censoring model.
# A raw result without a usable variance is returned as it is.
complete_reference_hazard <- function(raw, prepared)
{
    if (!isTRUE(raw$variance_ok)) return(raw)
    single <- function(M) matrix(as_float(M), nrow(M))
    h <- scalable_hazard(prepared$time, prepared$code, single(prepared$X),
                         Zc = if (prepared$pc > 0L) single(prepared$Zc),
                         strata = prepared$strata, beta = raw$beta, beta_if = raw$beta_if,
                         cens.correction = prepared$cens.correction,
                         which = seq_along(raw$event_time))
    if (!isTRUE(h$converged) || !identical(as.double(h$event_time), raw$event_time)) {
        ketumo_warning(c(status_classes(status_names(h$status)), "ketumo_variance_unavailable"),
                       "the standard errors of the baseline hazard could not be computed",
                       if (length(h$status)) paste0(" (", trimws(status_text(h$status)), ")"),
                       "; they are NA")
        raw$cum_haz_se[] <- NA_real_
        raw$cum_haz_if[] <- NA_real_
        return(raw)
    }
    raw$cum_haz_se <- h$cum_haz_se
    raw$cum_haz_if <- h$influence
    raw$gamma <- h$gamma
    raw$gamma_var <- h$gamma_var
    raw
}

# Turns the engine's outcome codes into R conditions, each of the class
# the table of outcomes gives its code (conditions.R).  An outcome of
# severity "error" (a fit that did not converge, a censoring model that
# could not be fitted, a lack of memory, bad stratum codes) stops, as
# does a fit that reports no convergence without a code; of severity
# "variance" (a singular information matrix, the censoring Cox model's
# information, the library's internal faults) it is one warning of
# class ketumo_variance_unavailable, with the outcomes' own classes
# before it, and the variance outputs are then set to NA, never left at
# the values they were preset to.  Returns the raw result with
# `converged` meaning "the regression coefficients converged" and
# `variance_ok`.
interpret_messages <- function(raw, prepared)
{
    names <- status_names(raw$status)
    failure <- engine_failure(raw, prepared, names)
    if (!is.null(failure)) stop(failure)
    raw$converged <- TRUE
    unknown <- raw$status[is.na(names)]
    if (length(unknown))
        ketumo_warning("ketumo_unknown_outcome",
                       "the fitting library reported outcomes it does not know (codes ",
                       paste(unknown, collapse = ", "), ")")
    raw$variance_ok <- prepared$variance && variance_usable(raw, prepared, names)
    if (!raw$variance_ok) raw <- without_variance(raw, prepared)
    raw
}

# The error condition of a failed fit, or NULL: the first, in the order
# memory, internal, censoring model, coefficients, of the outcomes of
# severity "error", or ketumo_not_converged for a fit that did not
# converge with no such outcome (and no singular censoring information,
# which leaves the coefficients converged).  The reference engine's
# convergence failures point to the double-precision engine, which is
# spared the single-precision rounding that makes the iteration fail on
# covariates of a large scale; the scalable engine's name their cause
# and column (failures.R: regression_failure(), censoring_failure()).
engine_failure <- function(raw, prepared, names)
{
    order <- c("ketumo_memory", "ketumo_internal", "ketumo_cens_not_converged",
               "ketumo_not_converged")
    found <- intersect(order, status_classes(status_of_severity(names, "error")))
    if (!length(found) && !raw$converged && !"cens_info_singular" %in% names)
        found <- "ketumo_not_converged"
    if (!length(found)) return(NULL)
    model <- switch(prepared$kind, km = "Kaplan-Meier", km_strata = "stratified Kaplan-Meier",
                    cox = "Cox", cox_strata = "stratified Cox")
    advice <- engine_adapter(prepared)$advice
    text <- switch(found[1L],
        ketumo_memory = "the library could not obtain the memory to fit the model",
        ketumo_internal = "stratum codes out of range (an internal error of fgweight)",
        ketumo_cens_not_converged = {
            cause <- censoring_failure(raw, prepared)
            sprintf("the %s model of the censoring times could not be fitted: %s%s", model,
                    if (!is.null(cause)) cause
                    else if (isTRUE(raw$cens_det_flag == 0))
                        "its information matrix is near-singular (determinant below 1e-5); check the censoring covariates for collinearity or a poor scale"
                    else "the Newton-Raphson iteration failed (a singular information matrix or 50 steps without convergence)",
                    advice)
        },
        ketumo_not_converged = {
            cause <- regression_failure(raw, prepared)
            sprintf("the Newton-Raphson iteration for the coefficients did not converge with %s censoring weights%s%s%s",
                    model,
                    if (!is.null(cause)) paste0(": ", cause)
                    else " (a singular information matrix, or 50 steps without convergence)",
                    if ("dimension_too_small" %in% names) "; the library reported 'Dimension too small!'" else "",
                    advice)
        })
    ketumo_condition(found[1L], "error", text)
}

# Whether the variance outputs of a converged fit with its variance can
# be used: no outcome of severity "variance" and every output finite.
# Warns otherwise (ketumo_variance_unavailable).
variance_usable <- function(raw, prepared, names)
{
    failed <- status_of_severity(names, "variance")
    problem <- function(name, text) if (name %in% failed) text
    problems <- c(
        problem("cens_info_singular",
                paste0("the information matrix of the censoring Cox model is not invertible",
                       censoring_information_cause(raw, prepared))),
        problem("singular", "the information matrix of the coefficients is singular"),
        problem("inner_mistake", "the library reported an internal inconsistency ('C++ inner mistake.')"))
    if (!length(problems))
        problems <- problem("dimension_too_small", "the library reported 'Dimension too small!'")
    if (length(problems)) {
        ketumo_warning(c(status_classes(failed), "ketumo_variance_unavailable"),
                       sprintf("variance not available: %s; standard errors are NA",
                               paste(problems, collapse = "; ")))
        return(FALSE)
    }
    # (the scalable engine's hazard influence is computed on request
    # from the same quantities; cum_haz_se is its column norm)
    fields <- list(raw$beta_var, raw$beta_if, raw[["var"]], raw$cum_haz, raw$cum_haz_se,
                   raw$cum_haz_if)
    if (!all(vapply(fields, all_finite, NA))) {
        ketumo_warning("ketumo_variance_unavailable",
                       "the variance outputs of the library are not all finite; standard errors are NA")
        return(FALSE)
    }
    TRUE
}

# The raw result with its variance outputs NA (and without a variance
# requested, no event times or hazard either).
without_variance <- function(raw, prepared)
{
    p <- prepared$p
    n <- prepared$n
    nev <- length(raw$event_time)
    # an engine that does not store the influences gets no n x p or
    # n x nevtime matrices of NA either
    stored <- engine_adapter(prepared)$stores_influence
    raw$beta_var <- rep(NA_real_, p)
    raw$beta_if <- if (stored) matrix(NA_real_, n, p)
    raw[["var"]] <- NULL
    raw$cum_haz_se <- rep(NA_real_, nev)
    raw$cum_haz_if <- if (stored && prepared$variance) matrix(NA_real_, n, nev)
    raw$hazard_state <- NULL
    if (!prepared$variance) {
        raw$event_time <- numeric()
        raw$cum_haz <- numeric()
        raw$cum_haz_se <- numeric()
        raw$cum_haz_if <- if (stored) matrix(NA_real_, n, 0L)
    }
    raw
}
