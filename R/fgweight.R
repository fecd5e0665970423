# Fine-Gray regression with censoring weights from one of four censoring
# models; see man/fgweight.Rd.  The work is split in three: the model frame
# and design matrices (here), the checks and the sorted arrays
# (prepare_fit), and the engine that fits (fit_reference or fit_scalable),
# whose messages interpret_messages() turns into R conditions.
fgweight <- function(formula, data, cause = 1, cencode = 0, censoring = ~ 1,
                     variance = TRUE, cens.correction = TRUE, subset, na.action,
                     engine = c("scalable", "reference", "auto"))
{
    call <- match.call()
    chosen <- engine_choice(engine, !missing(engine))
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
    formula[[2]] <- own_surv(formula[[2]])
    if (!missing(data) && any(all.names(formula[[3]]) == "."))
        formula <- stats::formula(stats::terms(formula, data = data))
    environment(formula) <- env
    Terms <- stats::terms(formula, specials = c("strata", "cluster"))
    check_cluster(Terms)
    if (length(attr(Terms, "specials")$strata))
        stop(call. = FALSE, "strata() belongs in the censoring model: censoring = ~ strata(g)")
    if (!is.null(attr(Terms, "offset")))
        stop(call. = FALSE, "offsets are not supported")
    cens_formula <- censoring
    environment(cens_formula) <- env
    cTerms <- stats::terms(cens_formula, specials = c("strata", "cluster"))
    check_cluster(cTerms)
    if (attr(cTerms, "response") != 0L)
        stop(call. = FALSE, "'censoring' must be a one-sided formula")

    # One model frame for both formulas, so that subset and na.action
    # remove the same rows from the regression and the censoring model.
    # It is built with every row kept, so that the response and the
    # covariates can be checked before na.action drops any of them.
    both <- formula
    both[[3]] <- call("+", formula[[3]], cens_formula[[2]])
    mf <- match.call(expand.dots = FALSE)
    m <- match(c("data", "subset"), names(mf), 0L)
    mf <- mf[c(1L, m)]
    mf$formula <- both
    mf$na.action <- quote(stats::na.pass)
    mf[[1L]] <- quote(stats::model.frame)
    mf <- eval(mf, parent.frame())
    # (refuses a response whose status survival::Surv() has recoded)
    response_parts(stats::model.response(mf))
    check_all_missing(Terms, mf, "covariate")
    check_all_missing(cTerms, mf, "censoring covariate")
    mf <- apply_na_action(mf, if (missing(na.action)) getOption("na.action") else na.action)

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
                            chosen$engine)
    prepared$engine_reason <- chosen$reason

    raw <- switch(prepared$engine,
                  reference = fit_reference(prepared),
                  scalable = fit_scalable(prepared))
    raw <- interpret_messages(raw, prepared)
    if (prepared$engine == "reference") raw <- complete_reference_hazard(raw, prepared)
    new_fgweight(raw, prepared, call = call, terms = Terms, cens_terms = cTerms,
                 model_frame = mf, X = X, contrasts = contrasts,
                 cens = cens, censoring = censoring, levels = resp$levels)
}

# The engine that fits, and the sentence print() gives for it.  The
# double-precision engine is the default at every size; "auto", once a
# choice by the number of subjects, is kept for the callers that name it
# and means the scalable engine.  `given`: the caller named the engine.
engine_choice <- function(engine, given)
{
    bad <- "'engine' must be \"scalable\", \"reference\" or \"auto\""
    if (!is.character(engine) || !length(engine) || anyNA(engine))
        stop(call. = FALSE, bad)
    engine <- tryCatch(match.arg(engine, c("scalable", "reference", "auto")),
                       error = function(e) stop(call. = FALSE, bad))
    if (!given)
        return(list(engine = "scalable", reason = "the default engine"))
    list(engine = if (engine == "reference") "reference" else "scalable",
         reason = if (engine == "auto") "chosen by engine = \"auto\", which means the scalable engine"
                  else sprintf("chosen by engine = \"%s\"", engine))
}

# survival::Surv() on the left of the formula would recode the status
# (1/2 to 0/1, other codes to NA) and so lose the competing events; it is
# read as this package's Surv(), which keeps every code.
own_surv <- function(lhs)
{
    if (is.call(lhs) && identical(lhs[[1L]], quote(survival::Surv)))
        lhs[[1L]] <- as.name("Surv")
    lhs
}

# cluster() would otherwise become a covariate.
check_cluster <- function(Terms)
{
    sp <- attr(Terms, "specials")$cluster
    if (length(sp))
        stop(call. = FALSE, sprintf("%s: clustered standard errors are not available yet; fgweight() treats every row as an independent subject",
                                    rownames(attr(Terms, "factors"))[sp[1L]]))
    invisible()
}

# The variables of a formula other than its response and its strata(), as
# the model frame names them.
covariate_names <- function(Terms)
{
    vars <- vapply(as.list(attr(Terms, "variables"))[-1L], function(v) paste(deparse(v), collapse = ""), "")
    if (attr(Terms, "response") > 0L) vars <- vars[-attr(Terms, "response")]
    vars[!grepl("^strata\\(", vars)]
}

# A covariate missing for every subject would leave na.action nothing to
# fit; name it instead.  `mf` is the model frame before na.action.
check_all_missing <- function(Terms, mf, what)
{
    if (!nrow(mf)) return(invisible())
    for (v in covariate_names(Terms))
        if (all(is.na(mf[[v]])))
            stop(call. = FALSE, sprintf("%s '%s' is missing (NA) for every subject", what, v))
    invisible()
}

# Applies the missing-value filter to a model frame built with every row
# (na.action given as a function, its name or NULL for none), as
# model.frame() applies it, and then drops the factor levels that no
# remaining row has, as model.frame(drop.unused.levels = TRUE) does.
apply_na_action <- function(mf, na.action)
{
    out <- mf
    if (!is.null(na.action)) {
        if (is.character(na.action)) na.action <- get(na.action, mode = "function")
        out <- na.action(mf)
        if (!is.data.frame(out))
            stop(call. = FALSE, "'na.action' must return a data frame")
        attr(out, "terms") <- attr(mf, "terms")
    }
    for (v in names(out)) {
        x <- out[[v]]
        if (is.factor(x) && length(unique(x[!is.na(x)])) < nlevels(x))
            out[[v]] <- x[, drop = TRUE]
    }
    out
}

# A factor covariate with a single level in the data is constant; say so
# rather than let model.matrix() fail on its contrasts.
check_factor_levels <- function(Terms, mf, what)
{
    for (v in covariate_names(Terms)) {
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

# The Wald table of the censoring Cox model (columns coef, se(coef), z,
# p; a row for each censoring covariate) from the engine's gamma and its
# variance matrix gamma_var; NULL for the Kaplan-Meier models and for an
# engine result without them.
censoring_coefficients <- function(raw, names)
{
    if (!length(names) || is.null(raw$gamma) || is.null(raw$gamma_var)) return(NULL)
    gamma <- as.double(raw$gamma)
    se <- sqrt(diag(as.matrix(raw$gamma_var)))
    z <- gamma / se
    matrix(c(gamma, se, z, 2 * stats::pnorm(-abs(z))), length(gamma), 4L,
           dimnames = list(names, c("coef", "se(coef)", "z", "p")))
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
                                  else levels(droplevels(as.factor(cens$strata))),
                         coefficients = censoring_coefficients(raw, colnames(cens$Z))),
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
