# The scalable engine: the same estimators as the library's four entry
# points, in double precision, with running sums over the time-sorted data
# (src/scalable/).  Internal functions; the data must already be sorted by
# time.
#
# scalable_fit(time, cause, Z, Zc = NULL, strata = NULL, variance = TRUE,
#              cens.correction = TRUE, threads = NULL, weights = NULL, entry = NULL,
#              cluster = NULL, exact.pairs = FALSE, influence = TRUE, frequency = FALSE,
#              ties = "right", rstrata = NULL)
#   time    double, ascending
#   cause   integer: 0 censored, 1 event of interest, > 1 competing event,
#           negative: at risk only
#   Z       n x p double matrix of regression covariates
#   Zc      n x pc double matrix of censoring covariates, or NULL
#   strata  integer codes 0 .. S - 1, or NULL
#   weights case weights (finite, >= 0, some positive: the .Call layer
#           checks), or NULL for all 1:
#           every sum is weighted, a subject of weight 0 is in none and has
#           zero rows of influence, and each influence row is the subject's
#           weight times its unit influence, so that var = crossprod(beta_if)
#           is the sampling-weight sandwich
#   frequency  TRUE: the weights are frequencies, each row standing for
#           that many subjects with its data: the rows of beta_if stay the
#           derivatives in the weights (a row's, the sum of its copies'
#           influences), and every sum of squares of influence rows over
#           the subjects takes row i's 1 / weights[i] times (the sum over
#           the copies), so that var and cum_haz_se are those of the data
#           with each row repeated; the cluster sums, which hold all the
#           copies of their rows, are squared as they are
#   entry   entry times (each below the subject's time), or NULL: the
#           subject is at risk on (entry, time]; for several rows per
#           subject, with the attribute "joined" (logical, TRUE for a row
#           that follows another of its subject: its start is no entry),
#           the rows that another follows having cause -1
#   cluster the cluster of each subject, or NULL: with clusters (and the
#           variance) the result has the clustered moments s2 and C of the
#           hazard influence at every event time, as scalable_hazard_moments()
#   influence  FALSE: the result has no beta_if (robust_var is formed from
#           it), for a caller that does not keep it
#   ties    "right": a competing subject's weight at t is G(t) / G(X), the
#           censorings at a time counted in the survival there; "left":
#           G(t-) / G(X-), both at their left limits (cens.ties of fgweight())
#   rstrata regression strata, integer codes 0 .. H - 1, or NULL: each
#           stratum its own risk sets and baseline hazard (the censoring
#           model unchanged); the hazard comes stratum after stratum, at
#           each one's event times, cum_haz_stratum giving the code of each
#           entry.  Only the fit takes them (the attribute "rstrata" of Z,
#           which the other calls refuse)
# The censoring model follows from Zc and strata: neither -> Kaplan-Meier,
# strata only -> stratified Kaplan-Meier, Zc only -> Cox, both ->
# stratified Cox.  threads: the threads the engine computes on (NULL: the
# option ketumo.threads, engine_threads()); the results do not depend on
# it beyond rounding.  exact.pairs: the Cox models' sums over (competing
# subject, event time) pairs taken pair by pair, as a check of the series
# that replace them (src/scalable/cox_series.cpp) at a relative 1e-10 of
# the sums of the terms' absolute values.  Returns a list:
#   beta        p coefficients (NULL when the fit failed)
#   beta_var    p sandwich variances, var the full p x p sandwich
#   beta_if     n x p influence of each subject on beta (var = crossprod(beta_if)
#               for sampling weights, rows of weight-0 subjects 0); left out
#               with influence = FALSE
#   robust_var  crossprod(beta_if) (frequency: crossprod(beta_if,
#               beta_if / weights)), or with clusters the crossproduct of
#               the cluster sums of its rows (clusters in order of their
#               first subjects): the robust variance
#   event_time, cum_haz, cum_haz_se   at the event times of cause 1; the
#               standard error is the norm of the hazard's complete
#               influence, with its censoring term when cens.correction
#   converged   logical; status the outcome codes of what went wrong, in
#               order (empty when nothing did; status_text() gives the texts)
#   model       "km", "km_strata", "cox" or "cox_strata"
#   gamma       censoring Cox coefficients (Cox models)
#   gamma_var   pc x pc inverse information of the censoring Cox model, its
#               variance (Cox models with a variance; NULL when singular)
#   info        p x p information matrix at beta
#   iterations  Newton-Raphson steps taken
#   threads     the threads the engine computed on
#   timing      seconds inside the engine: censoring model, regression, variance
#   s2, C       with clusters: the clustered moments of the hazard influence
#               at every event time (E, E x p), as scalable_hazard_moments()
#   regression_fit, censoring_fit   the Newton-Raphson iterations of beta
#               and (Cox models) gamma: list(stop, steps, iterate, info),
#               why each stopped ("converged", "singular", "small_det",
#               "collapsed", "not_finite", "max_iter", "out_of_range",
#               "no_dimension"), the steps taken, the last iterate at which
#               the information was evaluated and that information
#   out_of_range  TRUE when the fit failed because its coefficients,
#               variances or information, computed on standardised
#               covariates, lie beyond the double range on the scale of
#               the covariates as given (converged FALSE)
#   state       what scalable_hazard_influence() needs
# The variance entries are NULL when variance = FALSE or when the
# information matrix is singular (status "singular").  A lack of memory
# returns list(converged = FALSE, status = the code no_memory).
scalable_fit <- function(time, cause, Z, Zc = NULL, strata = NULL, variance = TRUE,
                         cens.correction = TRUE, threads = NULL, weights = NULL, entry = NULL,
                         cluster = NULL, exact.pairs = FALSE, influence = TRUE, frequency = FALSE,
                         ties = "right", rstrata = NULL)
{
    time <- as.double(time)
    cause <- as.integer(cause)
    Z <- double_matrix(Z)
    if (!is.null(rstrata)) attr(Z, "rstrata") <- as.integer(rstrata)
    Zc <- double_matrix(Zc)
    if (!is.null(strata)) strata <- as.integer(strata)
    nstrata <- strata_count(strata)
    weights <- engine_weights(weights, frequency)
    entry <- engine_entry(entry)
    res <- .Call("ketumo_scalable_fit", time, cause, Z, Zc, strata, nstrata, weights, entry,
                 engine_options("fit", variance = variance, correction = cens.correction,
                                threads = engine_threads(threads), exact_pairs = exact.pairs,
                                influence = influence, left = ties == "left"),
                 cluster_codes(cluster, time),
                 PACKAGE = "ketumo")
    res$model <- if (is.null(Zc)) { if (is.null(strata)) "km" else "km_strata" }
                 else { if (is.null(strata)) "cox" else "cox_strata" }
    if (!is.null(res$timing)) names(res$timing) <- c("censoring", "regression", "variance")
    res$state <- engine_state(time, cause, Z, Zc, strata, weights, entry, cens.correction,
                              threads, exact.pairs, ties)
    res
}

# The cumulative hazard, its complete standard error at every event time
# and its influence at chosen event times, in double precision, for a
# given beta and coefficient influence: the hazard of a fit made
# elsewhere (the reference engine), or of a scalable fit.
#   time, cause, Z, Zc, strata   sorted data, as for scalable_fit()
#   beta       p coefficients
#   beta_if    n x p influence of each subject on beta (sorted rows)
#   gamma      censoring Cox coefficients to use, or NULL to fit the
#              censoring Cox model from zero
#   which      1-based event-time indices of the influence columns, or NULL
#   weights, entry, ties   case weights, entry times and the convention
#              for tied times, as for scalable_fit()
# Returns list(event_time, cum_haz, cum_haz_se, influence (n x
# length(which), NULL without which), gamma, gamma_var, converged,
# status, cens_det_flag); on a failure of the censoring model or a
# singular information converged is FALSE, status its outcome codes, and
# the standard error and influence are NULL.
scalable_hazard <- function(time, cause, Z, Zc = NULL, strata = NULL, beta, beta_if,
                            cens.correction = TRUE, which = NULL, threads = NULL, gamma = NULL,
                            weights = NULL, entry = NULL, exact.pairs = FALSE,
                            ties = "right")
{
    time <- as.double(time)
    Z <- double_matrix(Z)
    Zc <- double_matrix(Zc)
    if (!is.null(strata)) strata <- as.integer(strata)
    nstrata <- strata_count(strata)
    beta_if <- double_matrix(beta_if)
    which <- if (is.null(which)) integer(0) else as.integer(which) - 1L
    res <- .Call("ketumo_scalable_hazard", time, as.integer(cause), Z, Zc, strata, nstrata,
                 engine_weights(weights), engine_entry(entry), as.double(beta),
                 if (is.null(gamma)) NULL else as.double(gamma), beta_if,
                 engine_options("hazard", correction = cens.correction,
                                threads = engine_threads(threads),
                                exact_pairs = exact.pairs, left = ties == "left"),
                 which,
                 PACKAGE = "ketumo")
    if (is.null(Zc)) res$gamma <- res$gamma_var <- NULL
    res
}

# Influence of every subject on the cumulative hazard at the event times
# event_index (1-based positions in fit$event_time): an n x
# length(event_index) matrix, column j for event_index[j], rows in the
# sorted order of the data given to scalable_fit(), with the censoring
# term when the fit was corrected.  Its column sums of squares are
# cum_haz_se^2.  Needs a fit with its variance: one of scalable_fit()
# (whose beta_if it reads) or one rebuilt from a fitted object
# (hazard_fit(), whose coefficient influence the engine forms again).
scalable_hazard_influence <- function(fit, event_index)
{
    needs_variance(fit)
    event_index <- as.integer(event_index)
    if (anyNA(event_index) || any(event_index < 1L) ||
        any(event_index > length(fit$event_time)))
        stop("event_index must select among the fit's event times")
    hazard_call(fit, "the hazard influence", which = event_index - 1L)$influence
}

# The coefficient influence of a scalable fit, n x p in the sorted order,
# formed again by the engine from the fit's data at its coefficients (and
# censoring coefficients): the same numbers as the fit's beta_if.
scalable_coefficient_influence <- function(fit)
    hazard_call(fit, "the coefficient influence", influence = TRUE)$beta_if

# One call of the engine's hazard on the sorted data and options of a
# scalable fit with its variance (see scalable_hazard_influence()), at its
# coefficients: the influence columns `which` (0-based) and, with
# influence, the coefficient influence.  `what` names the result in the
# error of a failed call.
hazard_call <- function(fit, what, which = integer(0), influence = FALSE)
{
    needs_variance(fit)
    st <- fit$state
    res <- .Call("ketumo_scalable_hazard", st$time, st$cause, st$Z, st$Zc, st$strata,
                 st$nstrata, st$weights, st$entry, as.double(fit$beta),
                 if (is.null(fit$gamma)) NULL else as.double(fit$gamma), fit$beta_if,
                 engine_options("hazard", correction = !isFALSE(st$correction), se = FALSE,
                                threads = engine_threads(st$threads),
                                exact_pairs = isTRUE(st$exact.pairs), influence = influence,
                                left = identical(st$ties, "left")),
                 which, PACKAGE = "ketumo")
    if (!isTRUE(res$converged))
        ketumo_stop(c(status_classes(status_names(res$status)), "ketumo_engine_failed"),
                    what, " failed: ", trimws(status_text(res$status)))
    res
}

# Stops unless a scalable fit has its variance: the coefficient influence
# of scalable_fit(), or one the engine forms again (hazard_fit()).
needs_variance <- function(fit)
{
    if (is.null(fit$beta_if) && !isTRUE(fit$from_score)) stop("the fit has no variance")
    invisible()
}

# The clustered moments of the hazard influence at every event time of a
# scalable fit (as scalable_hazard_influence() reads it): with H_g(e) the
# sum over the subjects of cluster g of their influence on the cumulative
# hazard at event time e and B_g the sum of their rows of fit$beta_if,
#   s2[e] = sum_g H_g(e)^2,   C[e, ] = sum_g H_g(e) B_g,
# without forming the influence columns for Kaplan-Meier weights
# (src/scalable/hazard_clusters.cpp).  cluster: one value per subject in
# the sorted order, or NULL for each subject its own cluster (s2 is then
# cum_haz_se^2).  Returns list(event_time, s2 (E), C (E x p)).
scalable_hazard_moments <- function(fit, cluster = NULL)
{
    needs_variance(fit)
    st <- fit$state
    res <- .Call("ketumo_scalable_hazard_moments", st$time, st$cause, st$Z, st$Zc, st$strata,
                 st$nstrata, st$weights, st$entry, as.double(fit$beta),
                 if (is.null(fit$gamma)) NULL else as.double(fit$gamma), fit$beta_if,
                 engine_options("hazard_moments", correction = !isFALSE(st$correction),
                                threads = engine_threads(st$threads),
                                left = identical(st$ties, "left")),
                 cluster_codes(cluster, st$time), PACKAGE = "ketumo")
    if (!isTRUE(res$converged))
        ketumo_stop(c(status_classes(status_names(res$status)), "ketumo_engine_failed"),
                    "the hazard moments failed: ", trimws(status_text(res$status)))
    res[c("event_time", "s2", "C")]
}

# The weighted risk-set sums at the event times for a given beta, from the
# engine's own evaluation: S_k(e) = sum_i w_i omega_i(e) r_i z_i^(x)k,
# omega_i(e) the subject's risk-set weight at e (1 while at risk, the
# censoring ratio after a competing event, 0 otherwise), r_i = exp(z_i'beta),
# z the covariates as given.  zbar = s1 / s0 and V = s2 / s0 - zbar zbar'
# are the mean and the covariance whose sum sum_e n_events V is the fit's
# information.
#   time, cause, Z, Zc, strata   sorted data, as for scalable_fit()
#   beta       p coefficients
#   gamma      censoring Cox coefficients, or NULL to fit them from zero
#   weights, entry, ties   case weights, entry times and the convention
#              for tied times, as for scalable_fit()
# Returns list(event_time (E), n_events (E, the weighted count), s0 (E), s1 (E x p), s2
# (E x p x p), event (logical n: counted as an event of interest, in the
# sorted order), gamma (Cox models), converged, status, cens_det_flag);
# when the censoring model fails converged is FALSE, status its outcome
# codes and the sums are NULL.
scalable_moments <- function(time, cause, Z, Zc = NULL, strata = NULL, beta, gamma = NULL,
                             weights = NULL, entry = NULL, threads = NULL, ties = "right")
{
    time <- as.double(time)
    Z <- double_matrix(Z)
    Zc <- double_matrix(Zc)
    if (!is.null(strata)) strata <- as.integer(strata)
    res <- .Call("ketumo_scalable_moments", time, as.integer(cause), Z, Zc, strata,
                 strata_count(strata), engine_weights(weights), engine_entry(entry),
                 as.double(beta),
                 if (is.null(gamma)) NULL else as.double(gamma),
                 engine_options("moments", threads = engine_threads(threads),
                                left = ties == "left"),
                 PACKAGE = "ketumo")
    if (is.null(Zc)) res$gamma <- NULL
    res
}

# The options of the scalable engine's .Call entry points, by name, with
# their defaults, the one place they are set (the engine reads each by
# name and takes no other):
#   variance     the fit's variance (fit)
#   correction   the terms of the estimated censoring (and entry)
#                distribution in the variance and the hazard's se
#   se           the standard errors of the hazard (hazard)
#   threads      the threads the engine computes on, 0: the hardware's, at
#                most 8 (engine_threads())
#   exact_pairs  the Cox pair sums pair by pair instead of by series
#   influence    the coefficient influence n x p in the result (fit,
#                hazard); without it the fit keeps only robust_var
#   left         the censoring survivals at their left limits (ties "left")
# Each entry point reads the options of engine_option_sets.
engine_option_defaults <- list(variance = TRUE, correction = TRUE, se = TRUE, threads = 0,
                               exact_pairs = FALSE, influence = FALSE, left = FALSE)
engine_option_sets <- list(
    fit = c("variance", "correction", "threads", "exact_pairs", "influence", "left"),
    hazard = c("correction", "se", "threads", "exact_pairs", "influence", "left"),
    moments = c("threads", "left"),
    hazard_moments = c("correction", "threads", "left"))

# The named options of the entry point `call` ("fit", "hazard", "moments",
# "hazard_moments"): the defaults with the options given in `...`
# replaced; an option the entry point does not read is an error.
engine_options <- function(call, ...)
{
    given <- list(...)
    names <- engine_option_sets[[call]]
    unknown <- setdiff(names(given), names)
    if (length(unknown))
        stop(sprintf("the engine's %s takes no option %s", call, paste(unknown, collapse = ", ")))
    opts <- engine_option_defaults[names]
    opts[names(given)] <- given
    opts
}

# The threads the engine computes on: threads, or when NULL the option
# ketumo.threads (default 0), a whole number from 0 to 64, 0 for as many
# as the hardware has, at most 8.  Anything else is an error that names
# the option, which is where a user sets it.
engine_threads <- function(threads = NULL)
{
    if (is.null(threads)) threads <- getOption("ketumo.threads", 0L)
    if (!(is.numeric(threads) && length(threads) == 1L && !is.na(threads) &&
          threads >= 0 && threads <= 64 && threads == round(threads)))
        stop(call. = FALSE, "options(ketumo.threads) must be a whole number from 0 to 64 ",
             "(0: as many as the hardware has, at most 8), not ",
             paste(deparse(threads), collapse = ""))
    as.double(threads)
}

# The sorted data and options of a scalable fit as
# scalable_hazard_influence() and scalable_hazard_moments() read them
# (`state`), for a fit of scalable_fit() or one rebuilt from a fitted
# object (hazard_fit()).
engine_state <- function(time, cause, Z, Zc, strata, weights, entry, correction,
                         threads = NULL, exact.pairs = FALSE, ties = "right")
{
    list(time = time, cause = cause, Z = Z, Zc = Zc, strata = strata,
         nstrata = strata_count(strata), weights = weights, entry = entry,
         correction = isTRUE(correction), threads = threads, exact.pairs = isTRUE(exact.pairs),
         ties = ties)
}

# Case weights as the engine reads them (NULL stays NULL): numbers as
# doubles, with the attribute "frequency" TRUE that tells the engine that
# they are frequencies.  The .Call layer checks them (one per subject,
# finite, >= 0, some positive); fgweight() has checked the user's.
engine_weights <- function(weights, frequency = FALSE)
{
    if (is.null(weights)) return(NULL)
    weights <- engine_double(weights)
    if (isTRUE(frequency)) attr(weights, "frequency") <- TRUE
    weights
}

# Entry times as the engine reads them (engine_double()), keeping the
# attribute "joined" of several rows per subject.
engine_entry <- function(entry)
{
    joined <- attr(entry, "joined")
    entry <- engine_double(entry)
    if (!is.null(joined) && is.double(entry)) attr(entry, "joined") <- as.logical(joined)
    entry
}

# A vector of numbers as doubles, as the engine reads them; anything else
# (NULL among them) as it is, for the .Call layer to refuse.
engine_double <- function(x) if (is.numeric(x)) as.double(x) else x

# Cluster codes as the engine reads them, 0 ... G - 1 (NULL stays NULL):
# integer codes 1 ... n as they are, less 1, other values numbered by
# their first appearance (cluster_numbers()).
cluster_codes <- function(cluster, time)
{
    if (is.null(cluster)) return(NULL)
    n <- length(time)
    if (length(cluster) != n) stop("cluster must give one value per subject")
    if (anyNA(cluster)) stop("the cluster must not be missing (NA)")
    if (is.integer(cluster) && min(cluster) >= 1L && max(cluster) <= n) cluster - 1L
    else cluster_numbers(cluster_key(cluster), seq_len(n)) - 1L
}

# A matrix of doubles, as the engine reads it (NULL stays NULL).
double_matrix <- function(x)
{
    if (is.null(x)) return(NULL)
    x <- as.matrix(x)
    if (!is.double(x)) storage.mode(x) <- "double"
    x
}

# The number of strata of the integer codes 0 ... S - 1 (1 without strata).
strata_count <- function(strata)
    if (length(strata)) as.integer(max(strata) + 1L) else 1L
