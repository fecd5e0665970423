# Fine-Gray regression with censoring weights from one of four censoring
# models; see man/fgweight.Rd.  The work is split in three: the model frame
# and design matrices (here), the checks and the sorted arrays
# (prepare_fit, which also chooses the engine), and the engine
# that fits (fit_reference or fit_scalable), whose messages
# interpret_messages() turns into R conditions.
fgweight <- function(formula, data, cause = 1, cencode = 0, censoring = ~ 1,
                     variance = TRUE, cens.correction = TRUE, subset, na.action,
                     engine = c("auto", "reference", "scalable"))
{
    call <- match.call()
    if (!is.character(engine) || !length(engine) || anyNA(engine))
        stop(call. = FALSE, "'engine' must be \"auto\", \"reference\" or \"scalable\"")
    engine <- tryCatch(match.arg(engine),
                       error = function(e) stop(call. = FALSE, "'engine' must be \"auto\", \"reference\" or \"scalable\""))
    if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
        stop(call. = FALSE, "'formula' must be a two-sided formula Surv(time, status) ~ covariates")
    if (!inherits(censoring, "formula") || length(censoring) != 2L)
        stop(call. = FALSE, "'censoring' must be a one-sided formula such as ~ 1, ~ strata(g), ~ x1 + x2 or ~ x1 + strata(g)")
    if (!is.logical(variance) || length(variance) != 1L || is.na(variance))
        stop(call. = FALSE, "'variance' must be TRUE or FALSE")
    if (!is.logical(cens.correction) || length(cens.correction) != 1L || is.na(cens.correction))
        stop(call. = FALSE, "'cens.correction' must be TRUE or FALSE")

    # Surv() and strata() are evaluated by this package's versions, in an
    # environment that sees everything the formula's own environment sees.
    env <- new.env(parent = environment(formula))
    env$Surv <- fg_surv
    env$strata <- survival::strata
    if (!missing(data) && any(all.names(formula[[3]]) == "."))
        formula <- stats::formula(stats::terms(formula, data = data))
    environment(formula) <- env
    Terms <- stats::terms(formula, specials = "strata")
    if (length(attr(Terms, "specials")$strata))
        stop(call. = FALSE, "strata() belongs in the censoring model: censoring = ~ strata(g)")
    if (!is.null(attr(Terms, "offset")))
        stop(call. = FALSE, "offsets are not supported")
    cens_formula <- censoring
    environment(cens_formula) <- env
    cTerms <- stats::terms(cens_formula, specials = "strata")
    if (attr(cTerms, "response") != 0L)
        stop(call. = FALSE, "'censoring' must be a one-sided formula")

    # One model frame for both formulas, so that subset and na.action
    # remove the same rows from the regression and the censoring model.
    both <- formula
    both[[3]] <- call("+", formula[[3]], cens_formula[[2]])
    mf <- match.call(expand.dots = FALSE)
    m <- match(c("data", "subset", "na.action"), names(mf), 0L)
    mf <- mf[c(1L, m)]
    mf$formula <- both
    mf$drop.unused.levels <- TRUE
    mf[[1L]] <- quote(stats::model.frame)
    mf <- eval(mf, parent.frame())

    resp <- response_parts(stats::model.response(mf))
    if (nrow(mf) < 2L)
        stop(call. = FALSE, sprintf("fgweight() needs at least two subjects; the data have %d", nrow(mf)))
    check_factor_levels(Terms, mf, "covariate")
    check_factor_levels(cTerms, mf, "censoring covariate")
    X <- stats::model.matrix(Terms, mf)
    assign <- attr(X, "assign")
    contrasts <- attr(X, "contrasts")
    keep <- colnames(X) != "(Intercept)"
    X <- X[, keep, drop = FALSE]
    attr(X, "assign") <- assign[keep]

    cens <- censoring_design(cTerms, mf)
    prepared <- prepare_fit(resp$time, resp$status, resp$levels, X, cens$Z,
                            cens$strata, cause, cencode, variance, cens.correction,
                            engine)

    raw <- switch(prepared$engine,
                  reference = fit_reference(prepared),
                  scalable = fit_scalable(prepared))
    raw <- interpret_messages(raw, prepared)
    new_fgweight(raw, prepared, call = call, terms = Terms, cens_terms = cTerms,
                 model_frame = mf, X = X, contrasts = contrasts,
                 cens = cens, censoring = censoring, levels = resp$levels)
}

# A factor covariate with a single level in the data is constant; say so
# rather than let model.matrix() fail on its contrasts.
check_factor_levels <- function(Terms, mf, what)
{
    vars <- vapply(as.list(attr(Terms, "variables"))[-1L], function(v) paste(deparse(v), collapse = ""), "")
    if (attr(Terms, "response") > 0L) vars <- vars[-attr(Terms, "response")]
    vars <- vars[!grepl("^strata\\(", vars)]
    for (v in vars) {
        x <- mf[[v]]
        if ((is.factor(x) || is.character(x) || is.logical(x)) && length(unique(x)) < 2L)
            stop(call. = FALSE, sprintf("%s '%s' is constant: it has a single value in the data", what, v))
    }
    invisible()
}

# The censoring model's design: covariate matrix (no intercept) and the
# strata factor (NULL when unstratified; several strata() terms are
# crossed).
censoring_design <- function(cTerms, mf)
{
    sp <- attr(cTerms, "specials")$strata
    strata <- NULL
    strata_vars <- NULL
    Z <- matrix(0, nrow(mf), 0L)
    if (length(sp)) {
        st <- survival::untangle.specials(cTerms, "strata", 1)
        strata_vars <- st$vars
        strata <- if (length(st$vars) == 1L) mf[[st$vars]]
                  else interaction(mf[st$vars], drop = TRUE, sep = ", ")
        labels <- attr(cTerms, "term.labels")
        rest <- labels[-st$terms]
        if (length(rest)) {
            cTerms <- stats::drop.terms(cTerms, st$terms, keep.response = FALSE)
        } else {
            cTerms <- NULL
        }
    } else if (!length(attr(cTerms, "term.labels"))) {
        cTerms <- NULL
    }
    if (!is.null(cTerms)) {
        Z <- stats::model.matrix(cTerms, mf)
        Z <- Z[, colnames(Z) != "(Intercept)", drop = FALSE]
    }
    list(Z = Z, strata = strata, strata_vars = strata_vars)
}

# Builds the fitted object from the engine's raw result (sorted order),
# restoring the caller's row order in every per-subject output.  The
# scalable engine's hazard influence is not stored as a matrix: its state
# (sorted data and fit) and the map back to the caller's rows stay in
# `hazard_state` for hazard_influence().  The terms keep what predict()
# needs to rebuild the design of new data (prediction_terms()), and
# `last_time`, the largest observed time on the engine's scale, is where
# plot() ends the curves.
new_fgweight <- function(raw, prepared, call, terms, cens_terms, model_frame, X,
                         contrasts, cens, censoring, levels)
{
    n <- prepared$n
    ord <- prepared$ord
    unsort <- integer(n)
    unsort[ord] <- seq_len(n)
    rn <- rownames(model_frame)
    beta <- raw$beta
    names(beta) <- colnames(X)

    beta_if <- raw$beta_if[unsort, , drop = FALSE]
    dimnames(beta_if) <- list(rn, colnames(X))
    cum_haz_if <- NULL
    if (!is.null(raw$cum_haz_if)) {
        cum_haz_if <- raw$cum_haz_if[unsort, , drop = FALSE]
        rownames(cum_haz_if) <- rn
    }
    hazard_state <- raw$hazard_state
    if (!is.null(hazard_state)) hazard_state$unsort <- unsort
    # formed in the sorted order, so that it does not depend on the order
    # of the caller's rows
    var <- crossprod(raw$beta_if)
    dimnames(var) <- list(colnames(X), colnames(X))
    beta_var <- raw$beta_var
    names(beta_var) <- colnames(X)

    na.action <- attr(model_frame, "na.action")
    if (!is.null(na.action)) {
        beta_if <- stats::naresid(na.action, beta_if)
        if (!is.null(cum_haz_if)) cum_haz_if <- stats::naresid(na.action, cum_haz_if)
    }

    kind_label <- switch(prepared$kind,
                         km = "Kaplan-Meier",
                         km_strata = "stratified Kaplan-Meier",
                         cox = "Cox model",
                         cox_strata = "stratified Cox model")
    structure(list(
        coefficients = beta,
        var = var,
        se = sqrt(diag(var)),
        beta_var = beta_var,
        beta_if = beta_if,
        cum_haz_if = cum_haz_if,
        basehaz = data.frame(time = raw$event_time, hazard = raw$cum_haz,
                             se = raw$cum_haz_se),
        n = n,
        counts = prepared$counts,
        cause = prepared$cause,
        cencode = prepared$cencode,
        status_levels = levels,
        censoring = list(model = prepared$kind, label = kind_label,
                         formula = censoring,
                         covariates = colnames(cens$Z),
                         strata_vars = cens$strata_vars,
                         strata = if (is.null(cens$strata)) NULL
                                  else levels(droplevels(as.factor(cens$strata)))),
        variance = prepared$variance,
        variance_ok = raw$variance_ok,
        cens.correction = prepared$cens.correction,
        converged = raw$converged,
        messages = raw$messages,
        engine = prepared$engine,
        engine_reason = prepared$engine_reason,
        hazard_state = hazard_state,
        call = call,
        terms = prediction_terms(terms, model_frame),
        xlevels = stats::.getXlevels(terms, model_frame),
        contrasts = contrasts,
        means = colMeans(X),
        last_time = max(prepared$time),
        na.action = na.action),
        class = "fgweight")
}
