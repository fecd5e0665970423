# Standardised cumulative incidence of a Fine-Gray fit: the incidence
# under each level of an exposure, averaged over the fitted subjects, and
# the risk differences and ratios between levels, with standard errors
# from the influence function; see man/standardize.Rd.
#
# For level a and time t, with c_i the case (or frequency) weight of
# subject i (1 without weights) and F_i = F(t | Z_i with the exposure
# set to a) = 1 - exp(-L0(t) r_i), r_i = exp(x_i' beta),
#   Fbar(t | a) = sum_i c_i F_i / sum_i c_i.
# Subject j's influence, the derivative of the whole estimator in its case
# weight (j's own rows of the coefficients' and hazard's influence, B_j
# and H_j(t), already carry its weight):
#   IF_j = a(t) H_j(t) + g(t)' B_j + c_j (F_j - Fbar) / sum_i c_i,
#   a(t) = sum_i v_i (1 - F_i) r_i,  g(t) = L0(t) sum_i v_i (1 - F_i) r_i x_i,
# v_i = c_i / sum c.  The last term is that of the empirical covariate
# distribution.  The variance is the sum of squares of the influences, of
# their cluster sums with clusters, each row's square taken 1 / c_j times
# with frequency weights (the sum over the row's copies).

standardize <- function(fit, ...) UseMethod("standardize")

standardize.fgweight <- function(fit, exposure, times, levels = NULL, reference = NULL,
                                 data = NULL, conf.int = 0.95,
                                 conf.type = c("log-log", "plain", "log"), influence = FALSE, ...)
{
    conf.type <- check_conf(conf.int, conf.type)
    check_standardize_fit(fit)
    if (missing(times) || !is.numeric(times) || !length(times) || anyNA(times))
        stop(call. = FALSE, "'times' must be numbers: the horizons of the risks, on the scale of the fit's times")
    if (is.null(data)) data <- fit_data_again(fit, parent.frame())
    pop <- standardize_population(fit, data)
    levels <- exposure_levels(fit, pop, exposure, levels)
    reference <- reference_level(levels, reference)
    parts <- standardize_parts(fit, pop, times)
    if (!is.null(fit$entry) && isTRUE(fit$cens.correction))
        warning(call. = FALSE, "with delayed entry the standard errors carry the estimated entry distribution through the coefficients only, not through the baseline hazard (as those of predict() do): they may be a few per cent off; cens.correction = FALSE gives the ones that take the censoring and entry distributions as known")
    est <- lapply(levels, function(a) level_incidence(fit, pop, parts, exposure, a))
    names(est) <- as.character(levels)
    out <- list(exposure = exposure, levels = as.character(levels), values = levels,
                reference = reference, fit = fit, data = data,
                time = times, conf.int = conf.int, conf.type = conf.type,
                n = nrow(pop), call = match.call())
    out$cif <- cif_table(est, parts, times, conf.int, conf.type)
    out$contrasts <- contrast_table(est, parts, times, reference, conf.int)
    if (influence) out$influence <- lapply(est, `[[`, "influence")
    class(out) <- "standardized_cif"
    out
}

# Fits standardize() cannot average over: without a variance, with the
# weights of a propensity model, whose estimation moves the standardising
# weights and the hazard in ways the influences here do not carry, or
# with several rows per subject, whose rows are no sample of subjects to
# average over (and whose covariates are paths, not one value each).
check_standardize_fit <- function(fit)
{
    if (!isTRUE(fit$variance_ok) || !nrow(fit$basehaz))
        stop(call. = FALSE, "standardize() needs a fit with its variance and baseline hazard (variance = TRUE, and a fit that converged)")
    if (!is.null(fit$propensity))
        stop(call. = FALSE, "standardize() does not take a fit with propensity-model weights: the estimated weights would enter the standardised risks through the hazard and the averaging weights, which its standard errors do not carry; fit the outcome model with the confounders as covariates and standardise over them")
    if (several_rows(fit))
        stop(call. = FALSE, "standardize() averages the incidence over subjects with one covariate value each, and this fit has several rows per subject (id): its rows are no sample of subjects to average over; standardise a fit on one row per subject (the covariates at entry)")
    invisible()
}

# The fit's data: its call's `data` evaluated again in `env` (the
# caller's frame).
fit_data_again <- function(fit, env)
{
    what <- fit$call$data
    if (is.null(what))
        stop(call. = FALSE, "standardize() averages over the fit's data: fit the model with 'data =', or give them as 'data'")
    tryCatch(eval(what, env), error = function(e)
        stop(call. = FALSE, sprintf("the fit's data (%s) are not found here: give them as 'data'",
                                    deparse1(what))))
}

# The covariates of the subjects the fit used, as a data frame of the
# model's variables: `data` (the fit's data) with the call's `subset`
# applied and without the rows na.action left out.  The design rebuilt
# from it must be the fit's, so that data changed since the fit are an
# error and not a silent average over other subjects.
standardize_population <- function(fit, data)
{
    tt <- fit$terms
    env <- environment(tt)
    if (!is.data.frame(data))
        stop(call. = FALSE, "standardize() averages over the fit's data: give them as 'data' (a data frame)")
    vars <- intersect(all.vars(attr(tt, "variables")), names(data))
    mf <- fit$call[c(1L, match("subset", names(fit$call), 0L))]
    mf$data <- data
    mf$formula <- stats::as.formula(paste("~", paste(sprintf("`%s`", vars), collapse = " + ")), env)
    mf$na.action <- quote(stats::na.pass)
    mf[[1L]] <- quote(stats::model.frame)
    pop <- eval(mf, env)
    if (!is.null(fit$na.action)) pop <- pop[-as.integer(fit$na.action), , drop = FALSE]
    attr(pop, "terms") <- NULL
    X <- if (nrow(pop) == fit$n) tryCatch(new_design(fit, pop), error = function(e) NULL)
    fitted <- fit$sorted$X[caller_positions(fit$sorted$ord), , drop = FALSE]
    if (is.null(X) || max(abs(X - fitted)) > 1e-10 * max(1, abs(fitted)))
        stop(call. = FALSE, "'data' are not the data of the fit (their covariates do not give the fitted design): give the data the model was fitted to, or refit it to the data to standardise over")
    pop
}

# The levels of the exposure to set: `levels` as given (checked against
# the fit's factor levels), or every level of a factor, FALSE and TRUE of
# a logical, the two values of a numeric exposure with two values.
exposure_levels <- function(fit, pop, exposure, levels)
{
    if (!is.character(exposure) || length(exposure) != 1L || is.na(exposure))
        stop(call. = FALSE, "'exposure' must be the name of a covariate of the model")
    vars <- all.vars(attr(fit$terms, "variables"))
    if (!exposure %in% vars || !exposure %in% names(pop))
        stop(call. = FALSE, sprintf("the exposure '%s' is not a covariate of the model (its covariates are %s)",
                                    exposure, paste(vars, collapse = ", ")))
    x <- pop[[exposure]]
    lev <- fit$xlevels[[exposure]]
    if (!is.null(lev)) {
        if (is.null(levels)) return(lev)
        bad <- setdiff(as.character(levels), lev)
        if (length(bad))
            stop(call. = FALSE, sprintf("'levels': %s %s not a level of '%s' (levels %s)",
                                        paste(bad, collapse = ", "), if (length(bad) > 1L) "are" else "is",
                                        exposure, paste(lev, collapse = ", ")))
        return(as.character(levels))
    }
    if (is.null(levels)) {
        levels <- sort(unique(x[!is.na(x)]))
        if (length(levels) != 2L)
            stop(call. = FALSE, sprintf("the exposure '%s' has %d values: give the values to set in 'levels'",
                                        exposure, length(levels)))
    }
    if (!(is.numeric(levels) || is.logical(levels)) || anyNA(levels) || !length(levels))
        stop(call. = FALSE, sprintf("'levels' must be values of the numeric exposure '%s'", exposure))
    levels
}

# The level the contrasts are taken against: `reference`, or the first.
reference_level <- function(levels, reference)
{
    if (length(levels) < 2L && !is.null(reference))
        stop(call. = FALSE, "a contrast needs two levels or more")
    if (is.null(reference)) return(as.character(levels[1L]))
    if (length(reference) != 1L || !as.character(reference) %in% as.character(levels))
        stop(call. = FALSE, sprintf("'reference' must be one of the levels (%s)",
                                    paste(levels, collapse = ", ")))
    as.character(reference)
}

# What every level shares: the baseline hazard at the times, the
# subjects' influences on it (H, n x length(times)) and on the
# coefficients (B, n x p), their case weights c (1 without weights) and
# clusters, all in the rows of the fitted subjects.
standardize_parts <- function(fit, pop, times)
{
    e <- event_index(fit, times)
    rows <- fitted_rows(fit)
    w <- if (is.null(fit$weights)) rep(1, fit$n) else fit$weights[rows]
    list(L0 = c(0, fit$basehaz$hazard)[e + 1L],
         H = hazard_influence(fit, e)[rows, , drop = FALSE],
         B = coefficient_influence(fit)[rows, , drop = FALSE],
         c = w, v = w / sum(w),
         cluster = if (!is.null(fit$cluster)) fit$cluster[rows],
         frequency = frequency_weights(fit))
}

# The positions, among the rows of the per-subject results, of the
# subjects fitted (all but those na.exclude kept out as NA rows).
fitted_rows <- function(fit)
{
    rows <- seq_len(result_rows(fit))
    if (inherits(fit$na.action, "exclude")) rows[-as.integer(fit$na.action)] else rows
}

# Fbar(t | a) at the times and each subject's influence on it (n x
# length(times)), the exposure set to level a for every subject.
level_incidence <- function(fit, pop, parts, exposure, a)
{
    x <- pop[[exposure]]
    pop[[exposure]] <- if (is.factor(x)) factor(rep(a, nrow(pop)), levels = levels(x))
                       else rep(a, nrow(pop))
    X <- new_design(fit, pop)
    r <- exp(drop(X %*% fit$coefficients))
    Fi <- 1 - exp(-outer(r, parts$L0))
    Fbar <- colSums(Fi * parts$v)
    slope <- (1 - Fi) * (r * parts$v)
    g <- crossprod(X, slope) * rep(parts$L0, each = ncol(X))
    cov <- parts$v * sweep(Fi, 2L, Fbar)
    IF <- parts$H * rep(colSums(slope), each = nrow(Fi)) + parts$B %*% g + cov
    list(cif = Fbar, influence = IF)
}

# The standard errors of statistics whose influences are the columns of IF.
influence_se <- function(IF, parts)
{
    if (!is.null(parts$cluster)) return(sqrt(colSums(rowsum(IF, parts$cluster)^2)))
    if (parts$frequency) return(sqrt(colSums(IF^2 / ifelse(parts$c > 0, parts$c, Inf))))
    sqrt(colSums(IF^2))
}

# One row for each level and time: Fbar, its standard error and limits.
cif_table <- function(est, parts, times, conf.int, conf.type)
{
    rows <- lapply(names(est), function(a) {
        se <- influence_se(est[[a]]$influence, parts)
        lim <- conf_limits(est[[a]]$cif, se, conf.int, conf.type)
        data.frame(level = a, time = times, cif = est[[a]]$cif, se = se,
                   lower = lim$lower, upper = lim$upper, stringsAsFactors = FALSE)
    })
    do.call(rbind, rows)
}

# One row for each level other than the reference, contrast and time: the
# difference Fbar(a) - Fbar(ref) with limits on its own scale, and the
# ratio Fbar(a) / Fbar(ref) with limits symmetric in log ratio (its
# influence IF_a / Fbar(a) - IF_ref / Fbar(ref)); the ratio and its limits
# are NA where either incidence is 0.
contrast_table <- function(est, parts, times, reference, conf.int)
{
    z <- stats::qnorm((1 + conf.int) / 2)
    ref <- est[[reference]]
    rows <- lapply(setdiff(names(est), reference), function(a) {
        one <- est[[a]]
        d <- one$cif - ref$cif
        dse <- influence_se(one$influence - ref$influence, parts)
        defined <- one$cif > 0 & ref$cif > 0
        lr <- ifelse(defined, log(one$cif / ref$cif), NA_real_)
        lse <- influence_se(sweep(one$influence, 2L, one$cif, "/") -
                            sweep(ref$influence, 2L, ref$cif, "/"), parts)
        lse[!defined] <- NA_real_
        label <- paste(a, "vs", reference)
        rbind(data.frame(contrast = label, type = "difference", time = times, estimate = d,
                         se = dse, lower = d - z * dse, upper = d + z * dse,
                         stringsAsFactors = FALSE),
              data.frame(contrast = label, type = "ratio", time = times, estimate = exp(lr),
                         se = exp(lr) * lse, lower = exp(lr - z * lse), upper = exp(lr + z * lse),
                         stringsAsFactors = FALSE))
    })
    if (!length(rows)) return(NULL)
    do.call(rbind, rows)
}
