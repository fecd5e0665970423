# The fitting engines.  An engine takes the list made by prepare_fit()
# and returns the raw result in one standard form, in the sorted order of
# the prepared data:
#
#   beta        p coefficients (NA when the fit failed)
#   beta_var    p variances as the library computes them (sandwich diagonal)
#   beta_if     n x p influence of each subject on the coefficients
#   event_time  the event times of the cause of interest (nevtime of them)
#   cum_haz, cum_haz_se   baseline cumulative subdistribution hazard, its se
#   cum_haz_if  n x nevtime influence of each subject on cum_haz (reference
#               engine; NULL for the scalable engine, which computes
#               columns of it on request from hazard_state)
#   hazard_state  what the scalable engine needs for those columns (NULL
#               for the reference engine)
#   converged   logical: the library left its flag untouched
#   cens_det_flag  the censoring fit's near-singularity flag (1 untouched)
#   messages    the text the library printed
#
# The variance outputs are NULL when no variance was requested.  Turning
# the messages into R conditions is left to interpret_messages(), so that
# every engine is judged by the same rules.

# Calls the entry point of the reference (single-precision) library that
# matches the censoring model.  Every output is sized as tightly as the
# library allows: the event times cannot outnumber the distinct times with
# an event of the cause of interest, and without variance the variance
# outputs are one element each (they are not touched).
fit_reference <- function(prepared)
{
    n <- prepared$n
    p <- prepared$p
    pc <- prepared$pc
    nev <- if (prepared$variance) prepared$nevtime_max else 1L
    nif <- if (prepared$variance) n else 1L
    na_f <- function(len) as.single(rep(NA_real_, len))

    args <- list(time = as.single(prepared$time), cause = as.integer(prepared$code),
                 z = as.single(t(prepared$X)))
    if (pc > 0L) args$zc <- as.single(t(prepared$Zc))
    args <- c(args, list(n = as.integer(n), p = as.integer(p)))
    if (pc > 0L) args$pc <- as.integer(pc)
    args <- c(args, list(beta = na_f(p),
                         beta_var = na_f(if (prepared$variance) p else 1L),
                         event_time = na_f(nev), cum_haz = na_f(nev),
                         cum_haz_se = na_f(nev),
                         cum_haz_if = na_f(nif * nev),
                         beta_if = na_f(if (prepared$variance) n * p else 1L),
                         converged = 1L))
    if (pc > 0L) args$cens_det_flag <- as.single(1)
    if (prepared$nstrata > 0L)
        args <- c(args, list(nstrata = as.integer(prepared$nstrata),
                             strata = as.integer(prepared$strata)))
    args <- c(args, list(var_request = as.single(if (prepared$variance) 1 else 0),
                         skip_cens_corr = as.single(if (prepared$cens.correction) 0 else 1)))

    # A subject's censoring martingale moves only its own stratum's baseline
    # censoring hazard, so the corrected stratified variances come from the
    # library's internal entries that pair it, through that hazard, only
    # with the subjects of the same stratum.
    within <- prepared$cens.correction
    entry <- switch(prepared$kind, km = "FGweight_KM",
                    km_strata = if (within) "ketumo_km_strata_within" else "FGweight_KM_Strata",
                    cox = "FGweight_COX",
                    cox_strata = if (within) "ketumo_cox_strata_within" else "FGweight_COX_Strata")
    res <- NULL
    text <- utils::capture.output(
        res <- do.call(".C", c(list(entry), args, list(NAOK = TRUE, PACKAGE = "ketumo"))))
    raw_result(res, text, n, p, prepared$variance)
}

# Reads the outputs of a .C call back into the standard form.
raw_result <- function(res, text, n, p, variance)
{
    strip <- function(x) { attr(x, "Csingle") <- NULL; as.double(x) }
    out <- list(beta = strip(res$beta), converged = res$converged != 0L,
                cens_det_flag = if (is.null(res$cens_det_flag)) NA_real_
                                else strip(res$cens_det_flag),
                messages = paste0(paste(text, collapse = "\n"),
                                  if (length(text)) "\n" else ""))
    if (variance) {
        event_time <- strip(res$event_time)
        # the library writes a prefix of event_time; the rest keeps NA
        nevtime <- sum(!is.na(event_time))
        keep <- seq_len(nevtime)
        out$beta_var <- strip(res$beta_var)
        out$beta_if <- matrix(strip(res$beta_if), n, p, byrow = TRUE)
        out$event_time <- event_time[keep]
        out$cum_haz <- strip(res$cum_haz)[keep]
        out$cum_haz_se <- strip(res$cum_haz_se)[keep]
        out$cum_haz_if <- matrix(strip(res$cum_haz_if)[seq_len(n * nevtime)],
                                 n, nevtime, byrow = TRUE)
    }
    out
}

# Calls the scalable (double-precision) engine on the sorted data.  It
# reports a failure by its `converged` flag and the library's own text,
# and leaves out what it could not compute; both are put in the standard
# form here, so that interpret_messages() applies the same rules as to
# the reference engine.  The n x nevtime hazard influence is not formed:
# hazard_state keeps what scalable_hazard_influence() needs to compute the
# columns that predict() asks for.
fit_scalable <- function(prepared)
{
    n <- prepared$n
    p <- prepared$p
    cox <- prepared$pc > 0L
    fit <- tryCatch(
        scalable_fit(prepared$time, prepared$code, prepared$X,
                     Zc = if (cox) prepared$Zc else NULL,
                     strata = prepared$strata, variance = prepared$variance,
                     cens.correction = prepared$cens.correction),
        error = function(e) e)
    if (inherits(fit, "error")) {
        # the engine signals a lack of memory with the library's message
        # (without its newline); anything else is a fault of the call
        if (grepl(trimws(library_messages[["memory"]]), conditionMessage(fit), fixed = TRUE))
            return(list(beta = rep(NA_real_, p), converged = FALSE,
                        cens_det_flag = NA_real_, messages = library_messages[["memory"]]))
        stop(call. = FALSE, "the scalable engine failed: ", conditionMessage(fit))
    }
    out <- list(beta = if (is.null(fit$beta)) rep(NA_real_, p) else as.double(fit$beta),
                converged = isTRUE(fit$converged),
                cens_det_flag = if (cox && !is.null(fit$cens_det_flag)) fit$cens_det_flag
                                else NA_real_,
                messages = if (is.null(fit$message)) "" else paste(fit$message, collapse = ""))
    if (prepared$variance) {
        nev <- length(fit$event_time)
        or_na <- function(x, len) if (is.null(x)) rep(NA_real_, len) else as.double(x)
        out$beta_var <- or_na(fit$beta_var, p)
        out$beta_if <- if (is.null(fit$beta_if)) matrix(NA_real_, n, p) else fit$beta_if
        out$event_time <- or_na(fit$event_time, 0L)
        out$cum_haz <- or_na(fit$cum_haz, nev)
        out$cum_haz_se <- or_na(fit$cum_haz_se, nev)
        out$cum_haz_if <- NULL
        if (!is.null(fit$beta_if))
            out$hazard_state <- fit[c("beta", "gamma", "beta_if", "info", "event_time", "state")]
    }
    out$gamma <- fit$gamma
    out$gamma_var <- fit$gamma_var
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
        warning(call. = FALSE, "the standard errors of the baseline hazard could not be computed",
                if (nzchar(paste(h$message, collapse = "")))
                    paste0(" (", trimws(paste(h$message, collapse = "")), ")"),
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

# Every text the library prints, exactly.
library_messages <- c(
    km = "Algorithm did not converge when fitting the model with a Kaplan-Meier weight\n Program stopped.\n\n",
    km_strata = "Algorithm did not converge when fitting the model with a stratified Kaplan-Meier weight\n Program stopped.\n\n",
    cox = "Algorithm did not converge when fitting the model with a Cox weight\n Program stopped.\n\n",
    cox_strata = "Algorithm did not converge when fitting the model with a stratified-Cox weight\n Program stopped.\n\n",
    cens_not_converged = "Warning message:\n Algorithm did not converge when fitting the censoring distribution.\n Program stopped.\n\n",
    cens_info = "Warning message:\n Information matrix using a COX weight is not invertable.\n Program stopped.\n\n",
    dimension = "Dimension too small!\n",
    singular = "Singular matrix!\n",
    inner = "C++ inner mistake.\n",
    memory = "Not enough memory to fit the model.\n",
    strata = "Stratum codes must lie between 0 and nstrata - 1.\n Program stopped.\n\n")

# Turns what the library printed into R conditions.  A fit that did not
# converge, a censoring model that could not be fitted, a lack of memory
# and bad stratum codes are errors.  A failure of the variance routine
# ("Singular matrix!", the Cox weight's information matrix, and the
# others) is a warning; the variance outputs are then set to NA, never
# left at the values they were preset to.  Returns the raw result with
# `converged` meaning "the regression coefficients converged" and
# `variance_ok`.  The reference engine's convergence failures point to the
# double-precision engine, which is spared the single-precision rounding
# that makes the iteration fail on covariates of a large scale.
interpret_messages <- function(raw, prepared)
{
    msg <- raw$messages
    has <- function(key) grepl(library_messages[[key]], msg, fixed = TRUE)
    model <- switch(prepared$kind, km = "Kaplan-Meier", km_strata = "stratified Kaplan-Meier",
                    cox = "Cox", cox_strata = "stratified Cox")
    advice <- if (identical(prepared$engine, "reference"))
        "; the double-precision engine (engine = \"scalable\") may converge where single precision does not, as with covariates on a raw calendar-year scale"
    else ""
    if (has("memory"))
        stop(call. = FALSE, "the library could not obtain the memory to fit the model")
    if (has("strata"))
        stop(call. = FALSE, "stratum codes out of range (an internal error of fgweight)")
    if (has("cens_not_converged"))
        stop(call. = FALSE, sprintf("the %s model of the censoring times could not be fitted%s%s",
                     model,
                     if (isTRUE(raw$cens_det_flag == 0))
                         ": its information matrix is near-singular (determinant below 1e-5); check the censoring covariates for collinearity or a poor scale"
                     else ": the Newton-Raphson iteration failed (a singular information matrix or 50 steps without convergence)",
                     advice))
    cens_info <- has("cens_info")
    if (!raw$converged && !cens_info || has(prepared$kind))
        stop(call. = FALSE, sprintf("the Newton-Raphson iteration for the coefficients did not converge with %s censoring weights (a singular information matrix, or 50 steps without convergence)%s%s",
                     model,
                     if (has("dimension")) "; the library reported 'Dimension too small!'" else "",
                     advice))
    raw$converged <- TRUE
    raw$variance_ok <- prepared$variance
    problems <- character()
    if (cens_info)
        problems <- c(problems, "the information matrix of the censoring Cox model is not invertible")
    if (has("singular"))
        problems <- c(problems, "the information matrix of the coefficients is singular")
    if (has("inner"))
        problems <- c(problems, "the library reported an internal inconsistency ('C++ inner mistake.')")
    if (has("dimension") && !length(problems))
        problems <- c(problems, "the library reported 'Dimension too small!'")
    other <- msg
    for (m in library_messages) other <- gsub(m, "", other, fixed = TRUE)
    if (nzchar(trimws(other)))
        warning("the fitting library printed: ", trimws(msg), call. = FALSE)
    if (prepared$variance && length(problems)) {
        warning(sprintf("variance not available: %s; standard errors are NA",
                        paste(problems, collapse = "; ")), call. = FALSE)
        raw$variance_ok <- FALSE
    }
    if (raw$variance_ok) {
        # (the scalable engine's hazard influence is computed on request
        # from the same quantities; cum_haz_se is its column norm)
        fields <- c(raw$beta_var, raw$beta_if, raw$cum_haz, raw$cum_haz_se, raw$cum_haz_if)
        if (anyNA(fields) || !all(is.finite(fields))) {
            warning("the variance outputs of the library are not all finite; standard errors are NA",
                    call. = FALSE)
            raw$variance_ok <- FALSE
        }
    }
    if (!raw$variance_ok) {
        p <- prepared$p
        n <- prepared$n
        nev <- length(raw$event_time)
        raw$beta_var <- rep(NA_real_, p)
        raw$beta_if <- matrix(NA_real_, n, p)
        raw$cum_haz_se <- rep(NA_real_, nev)
        # an engine that does not store the hazard influence gets no
        # n x nevtime matrix of NA either
        stored <- !identical(prepared$engine, "scalable")
        raw$cum_haz_if <- if (stored) matrix(NA_real_, n, nev)
        raw$hazard_state <- NULL
        if (!prepared$variance) {
            raw$event_time <- numeric()
            raw$cum_haz <- numeric()
            raw$cum_haz_se <- numeric()
            raw$cum_haz_if <- if (stored) matrix(NA_real_, n, 0L)
        }
    }
    raw
}
