# Fine-Gray regression with censoring weights from one of four censoring
# models; see man/fgweight.Rd.  The work is split in three: the model frame
# and design matrices (here), the checks and the sorted arrays
# (prepare_fit), and the engine that fits (fit_reference or fit_scalable),
# whose messages interpret_messages() turns into R conditions.
fgweight <- function(formula, data, cause = 1, cencode = 0, censoring = ~ 1,
                     variance = TRUE, cens.correction = TRUE, subset, na.action,
                     weights, cluster, engine = c("scalable", "reference", "auto"))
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
    env$cluster <- survival::cluster
    formula[[2]] <- own_surv(formula[[2]])
    if (!missing(data) && any(all.names(formula[[3]]) == "."))
        formula <- stats::formula(stats::terms(formula, data = data))
    environment(formula) <- env
    Terms <- stats::terms(formula, specials = c("strata", "cluster"))
    clustered <- cluster_term(Terms, !missing(cluster))
    Terms <- clustered$terms
    if (length(attr(Terms, "specials")$strata))
        stop(call. = FALSE, "strata() belongs in the censoring model: censoring = ~ strata(g)")
    if (!is.null(attr(Terms, "offset")))
        stop(call. = FALSE, "offsets are not supported")
    cens_formula <- censoring
    environment(cens_formula) <- env
    cTerms <- stats::terms(cens_formula, specials = c("strata", "cluster"))
    check_censoring_cluster(cTerms)
    if (attr(cTerms, "response") != 0L)
        stop(call. = FALSE, "'censoring' must be a one-sided formula")

    # One model frame for both formulas, so that subset and na.action
    # remove the same rows from the regression and the censoring model.
    # It is built with every row kept, so that the response and the
    # covariates can be checked before na.action drops any of them.
    both <- formula
    both[[3]] <- call("+", formula[[3]], cens_formula[[2]])
    # The weights and clusters given as arguments join the frame as the
    # columns "(weights)" and "(cluster)", as in lm() and coxph().
    mf <- match.call(expand.dots = FALSE)
    m <- match(c("data", "subset", "weights", "cluster"), names(mf), 0L)
    mf <- mf[c(1L, m)]
    mf$formula <- both
    mf$na.action <- quote(stats::na.pass)
    mf[[1L]] <- quote(stats::model.frame)
    mf <- frame_with_extras(mf, parent.frame())
    # (refuses a response whose status survival::Surv() has recoded)
    response_parts(stats::model.response(mf), entry = TRUE)
    check_all_missing(Terms, mf, "covariate")
    check_all_missing(cTerms, mf, "censoring covariate")
    mf <- apply_na_action(mf, if (missing(na.action)) getOption("na.action") else na.action)

    resp <- response_parts(stats::model.response(mf), entry = TRUE)
    if (nrow(mf) < 2L)
        stop(call. = FALSE, sprintf("fgweight() needs at least two subjects; the data have %d", nrow(mf)))
    weights <- mf[["(weights)"]]
    cluster <- mf[[if (is.null(clustered$var)) "(cluster)" else clustered$var]]
    check_reference_design(chosen$engine, weights, cluster, resp$entry)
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
                            chosen$engine, weights = weights, entry = resp$entry,
                            cluster = cluster)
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

# A cluster() term of the regression formula names the clusters, as the
# argument `cluster` does (not both); it is taken out of the terms, so
# that it does not become a covariate.  Returns list(terms, var): the
# terms without it and the name of its column in the model frame (NULL
# when there is no such term).
cluster_term <- function(Terms, argument)
{
    sp <- attr(Terms, "specials")$cluster
    if (!length(sp)) return(list(terms = Terms, var = NULL))
    cl <- survival::untangle.specials(Terms, "cluster", 1:10)
    if (argument)
        stop(call. = FALSE, sprintf("the clusters are given twice, by the 'cluster' argument and by %s in the formula",
                                    cl$vars[1L]))
    if (length(cl$vars) > 1L)
        stop(call. = FALSE, sprintf("the formula has %d cluster() terms (%s); give one",
                                    length(cl$vars), paste(cl$vars, collapse = ", ")))
    if (any(attr(Terms, "order")[cl$terms] > 1L))
        stop(call. = FALSE, sprintf("%s cannot be part of an interaction", cl$vars))
    if (length(cl$terms) == length(attr(Terms, "term.labels")))
        stop(call. = FALSE, "the model needs at least one covariate")
    list(terms = stats::drop.terms(Terms, cl$terms, keep.response = TRUE), var = cl$vars)
}

# The clusters belong to the regression (its variance), not to the
# censoring model, where cluster() would become a covariate.
check_censoring_cluster <- function(cTerms)
{
    sp <- attr(cTerms, "specials")$cluster
    if (length(sp))
        stop(call. = FALSE, sprintf("%s in the censoring model: the clusters belong in the regression formula or the 'cluster' argument",
                                    rownames(attr(cTerms, "factors"))[sp[1L]]))
    invisible()
}

# Evaluates the call of model.frame() `mf` in `env`, with a clear message
# when the weights or the clusters given as arguments do not have one
# value for each row of the data (model.frame() names only the column).
frame_with_extras <- function(mf, env)
{
    tryCatch(eval(mf, env), error = function(e) {
        which <- regmatches(conditionMessage(e),
                            regexpr("(?<=found for '\\()(weights|cluster)(?=\\)')",
                                    conditionMessage(e), perl = TRUE))
        if (!length(which)) stop(e)
        rows <- mf[!names(mf) %in% c("weights", "cluster", "subset")]
        n <- nrow(eval(rows, env))
        data <- if (is.null(mf$data)) NULL else eval(mf$data, env)
        k <- length(eval(mf[[which]], data, environment(mf$formula)))
        stop(call. = FALSE, sprintf("'%s' has %d value%s for the %d rows of the data",
                                    which, k, if (k == 1L) "" else "s", n))
    })
}

# The reference engine fits neither case weights, nor clusters, nor
# delayed entry: asked for by name with any of them, it is refused.
check_reference_design <- function(engine, weights, cluster, entry)
{
    if (engine != "reference") return(invisible())
    used <- c(`case weights` = !is.null(weights), clusters = !is.null(cluster),
              `delayed entry` = !is.null(entry))
    if (any(used))
        stop(call. = FALSE, sprintf("the reference engine fits unweighted right-censored data of independent subjects only, and this fit has %s; use engine = \"scalable\"",
                                    paste(names(used)[used], collapse = " and ")))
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

# The sums of the rows of M within each cluster, one row for each
# cluster in the order of their first rows (so that clusters of one
# subject give M itself, bit for bit); M when there are no clusters.
# Their cross product is the clustered robust variance.
cluster_sums <- function(M, cluster)
{
    if (is.null(cluster)) return(M)
    rowsum(M, match(cluster, unique(cluster)), reorder = FALSE)
}

# Builds the fitted object from the engine's raw result (sorted order),
# restoring the caller's row order in every per-subject output.  The
# scalable engine's hazard influence is not stored as a matrix: its state
# (sorted data and fit) and the map back to the caller's rows stay in
# `hazard_state` for hazard_influence().  The terms keep what predict()
# needs to rebuild the design of new data (prediction_terms()), and
# `last_time`, the largest observed time on the engine's scale, is where
# plot() ends the curves.  The case weights, clusters and entry times are
# kept in the caller's order (NULL when not given); with clusters, the
# variance and the standard errors of the hazard are formed from the
# cluster sums of the influences, the clusters taken in the sorted order.
# `sorted` keeps the data in the engine's order, from which residuals()
# and zph() form the risk-set moments at the coefficients.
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
    if (!is.null(hazard_state)) {
        hazard_state$unsort <- unsort
        hazard_state$cluster <- prepared$cluster
    }
    # formed in the sorted order, so that it does not depend on the order
    # of the caller's rows
    var <- crossprod(cluster_sums(raw$beta_if, prepared$cluster))
    dimnames(var) <- list(colnames(X), colnames(X))
    beta_var <- raw$beta_var
    names(beta_var) <- colnames(X)

    na.action <- attr(model_frame, "na.action")
    in_caller_order <- function(v) {
        if (is.null(v)) return(NULL)
        v <- v[unsort]
        if (is.null(na.action)) v else stats::naresid(na.action, v)
    }
    if (!is.null(na.action)) {
        beta_if <- stats::naresid(na.action, beta_if)
        if (!is.null(cum_haz_if)) cum_haz_if <- stats::naresid(na.action, cum_haz_if)
    }

    kind_label <- switch(prepared$kind,
                         km = "Kaplan-Meier",
                         km_strata = "stratified Kaplan-Meier",
                         cox = "Cox model",
                         cox_strata = "stratified Cox model")
    fit <- structure(list(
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
        sorted = prepared[c("time", "code", "X", "Zc", "strata", "weights", "entry")],
        means = colMeans(X),
        last_time = max(prepared$time),
        na.action = na.action,
        weights = in_caller_order(prepared$weights),
        cluster = in_caller_order(prepared$cluster),
        entry = in_caller_order(prepared$entry),
        n_clusters = if (!is.null(prepared$cluster)) length(unique(prepared$cluster)),
        first_exit = min(prepared$time)),
        class = "fgweight")
    clustered_hazard_se(fit)
}

# With clusters, the standard error of the baseline hazard at each event
# time is the norm of the cluster sums of its influence there.  When each
# cluster holds one subject those sums are the influences themselves, and
# the engine's standard errors stand.
clustered_hazard_se <- function(fit)
{
    nev <- nrow(fit$basehaz)
    if (is.null(fit$cluster) || fit$n_clusters == fit$n || !isTRUE(fit$variance_ok) || !nev)
        return(fit)
    keep <- stats::complete.cases(fit$beta_if)
    mom <- hazard_moments(fit, seq_len(nev), keep, fit$beta_if[keep, , drop = FALSE])
    fit$basehaz$se <- sqrt(mom$s2)
    fit
}
