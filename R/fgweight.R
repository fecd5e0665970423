# Fine-Gray regression with censoring weights from one of four censoring
# models; see man/fgweight.Rd.  The work is split in three: the model frame
# and design matrices (here), the checks and the sorted arrays
# (prepare_fit), and the engine that fits (fit_reference or fit_scalable),
# whose messages interpret_messages() turns into R conditions.
fgweight <- function(formula, data, cause = 1, cencode = 0, censoring = ~ 1,
                     variance = TRUE, cens.correction = TRUE, subset, na.action,
                     weights, weights.type = c("sampling", "frequency"), cluster,
                     engine = c("scalable", "reference", "auto"),
                     propensity, estimand = c("ATE", "ATT"), cens.ties = c("right", "left"),
                     id, tt, cens.weights = c("competing", "all"))
{
    # every cause at once: one fit for each, see R/all_causes.R
    if (identical(cause, "all")) return(fgweight_all(match.call(), parent.frame()))
    call <- match.call()
    chosen <- engine_choice(engine, !missing(engine))
    frequency <- frequency_choice(weights.type, !missing(weights), !missing(propensity))
    cens.ties <- ties_choice(cens.ties)
    cens.weights <- cens_weights_choice(cens.weights)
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
    Terms <- stats::terms(formula, specials = c("strata", "cluster", "tt", "tstep"))
    if (length(unlist(attr(Terms, "specials")[c("tt", "tstep")])))
        return(fit_time_varying(call, parent.frame(), Terms))
    if (!missing(tt))
        stop(call. = FALSE, "'tt' gives the functions of tt() terms, and the formula has none")
    clustered <- cluster_term(Terms, !missing(cluster))
    Terms <- clustered$terms
    allTerms <- Terms
    stratified <- strata_term(Terms)
    Terms <- stratified$terms
    check_strata_design(stratified$var, chosen$engine, !missing(propensity))
    if (!is.null(attr(Terms, "offset")))
        stop(call. = FALSE, "offsets are not supported")
    cens_formula <- censoring
    environment(cens_formula) <- env
    cTerms <- stats::terms(cens_formula, specials = c("strata", "cluster", "tt"))
    check_no_tt(cTerms, " in the censoring model")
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
    m <- match(c("data", "subset", "weights", "cluster", "id"), names(mf), 0L)
    mf <- mf[c(1L, m)]
    mf$formula <- both
    mf$na.action <- quote(stats::na.pass)
    mf[[1L]] <- quote(stats::model.frame)
    mf <- frame_with_extras(mf, parent.frame())
    # (refuses a response whose status survival::Surv() has recoded)
    # (the response is the frame's first column; model.response() would
    # copy it to name its rows)
    resp <- response_parts(mf[[1L]], entry = TRUE)
    check_all_missing(Terms, mf, "covariate")
    check_all_missing(cTerms, mf, "censoring covariate")
    all_rows <- mf
    mf <- apply_na_action(mf, if (missing(na.action)) getOption("na.action") else na.action)
    if (!identical(mf, all_rows)) resp <- response_parts(mf[[1L]], entry = TRUE)
    rm(all_rows)
    if (nrow(mf) < 2L)
        stop(call. = FALSE, sprintf("fgweight() needs at least two subjects; the data have %d", nrow(mf)))
    weights <- mf[["(weights)"]]
    if (!missing(estimand) && missing(propensity))
        stop(call. = FALSE, "'estimand' applies to the weights of a propensity model: give 'propensity' as well")
    prop <- if (!missing(propensity)) propensity_model(propensity, estimand, mf, !is.null(weights), Terms)
    if (!is.null(prop)) weights <- prop$weights
    cluster <- mf[[if (is.null(clustered$var)) "(cluster)" else clustered$var]]
    id <- mf[["(id)"]]
    rstrata <- regression_strata(mf, stratified$var)
    check_reference_design(chosen$engine, weights, cluster, resp$entry, frequency, cens.ties, id)
    check_id_design(id, frequency, prop)
    check_factor_levels(Terms, mf, "covariate")
    check_factor_levels(cTerms, mf, "censoring covariate")
    X <- design_matrix(Terms, mf)
    contrasts <- attr(X, "contrasts")

    cens <- censoring_design(cTerms, mf)
    check_all_weights_design(cens.weights, chosen$engine, ncol(cens$Z), cluster, resp$entry,
                             frequency, !is.null(prop), !is.null(rstrata))
    design <- design_summary(Terms, mf, X)
    # (the frame holds the response matrix, of which resp has the columns)
    rm(mf)
    prepared <- prepare_fit(resp$time, resp$status, resp$levels, X, cens$Z,
                            cens$strata, cause, cencode, variance, cens.correction,
                            chosen$engine, weights = weights, entry = resp$entry,
                            cluster = cluster, frequency = frequency, cens.ties = cens.ties,
                            id = id, rstrata = rstrata)
    prepared$engine_reason <- chosen$reason
    prepared$cens.weights <- cens.weights
    levels <- resp$levels
    rm(X, resp)
    design$rstrata <- if (!is.null(rstrata)) list(var = stratified$var, levels = levels(rstrata))
    release_memory(prepared$n)

    adapter <- engine_adapter(prepared)
    raw <- interpret_messages(adapter$fit(prepared), prepared)
    if (cens.weights == "competing") censoring_outside_regression(allTerms, cTerms)
    raw <- adapter$complete(raw, prepared)
    fit <- new_fgweight(raw, prepared, call = call, design = design, contrasts = contrasts,
                        cens = cens, censoring = censoring, levels = levels)
    fit$cens.weights <- cens.weights
    warn_empty_strata(fit)
    if (is.null(prop)) fit else propensity_variance(fit, prop)
}

# The design of the regression terms: model.matrix() (with its
# intercept, which prepare_fit() leaves out as it sorts), or, when every
# term is a numeric column of the frame without attributes (no factor,
# interaction, matrix or classed column), those columns as a named list:
# the numbers and names model.matrix() gives them, without its intercept
# and row names, and without a copy (prepare_fit() gathers them into the
# sorted matrix the engine takes).
design_matrix <- function(Terms, mf)
{
    labels <- attr(Terms, "term.labels")
    plain <- function(v) is.numeric(mf[[v]]) && is.null(attributes(mf[[v]]))
    if (!length(labels) || any(attr(Terms, "order") != 1L) || !all(labels %in% names(mf)) ||
        !all(vapply(labels, plain, NA)))
        return(stats::model.matrix(Terms, mf))
    .subset(mf, labels)
}

# What a fitted object keeps of the model frame and of the design matrix
# X: the terms that predict() rebuilds the design of new data with, the
# factor levels, the row names (NULL for 1 ... n), the record of the rows
# na.action left out, the names and means of the covariates (the
# columns of X past its intercept) and the variables of the response
# (which name the intervals of a path given to predict()).
design_summary <- function(Terms, mf, X)
{
    covariates <- design_names(X) != "(Intercept)"
    list(terms = prediction_terms(Terms, mf), xlevels = stats::.getXlevels(Terms, mf),
         row_names = plain_row_names(mf), na.action = attr(mf, "na.action"),
         names = design_names(X)[covariates], means = column_means(X)[covariates],
         response_vars = response_variables(Terms))
}

# The copies a fit makes on its way to the engine (the response, the model
# matrix, the status codes) are garbage once the sorted arrays exist, but
# R frees them only when it next collects, which the engine's own
# allocations do not prompt.  From release_rows subjects on they are
# collected before the engine asks for its memory; below, the collection
# would cost more time than the memory is worth.
release_rows <- 2^22
release_memory <- function(n)
{
    if (n >= release_rows) gc(verbose = FALSE)
    invisible()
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

# The one term of the special `special` (cluster, strata) of the terms,
# taken out of them so that it does not become a covariate.  Returns
# list(terms, var): the terms without it and the name of its column in
# the model frame (NULL when there is no such term).  One such term,
# outside any interaction, beside at least one covariate; `several` ends
# the message for more than one.
special_term <- function(Terms, special, several = "")
{
    if (!length(attr(Terms, "specials")[[special]])) return(list(terms = Terms, var = NULL))
    sp <- survival::untangle.specials(Terms, special, 1:10)
    if (length(sp$vars) > 1L)
        stop(call. = FALSE, sprintf("the formula has %d %s() terms (%s); give one%s",
                                    length(sp$vars), special, paste(sp$vars, collapse = ", "),
                                    several))
    if (any(attr(Terms, "order")[sp$terms] > 1L))
        stop(call. = FALSE, sprintf("%s cannot be part of an interaction", sp$vars))
    if (length(sp$terms) == length(attr(Terms, "term.labels")))
        stop(call. = FALSE, "the model needs at least one covariate")
    list(terms = stats::drop.terms(Terms, sp$terms, keep.response = TRUE), var = sp$vars)
}

# A cluster() term of the regression formula names the clusters, as the
# argument `cluster` does (not both): special_term().
cluster_term <- function(Terms, argument)
{
    if (argument && length(attr(Terms, "specials")$cluster))
        stop(call. = FALSE, sprintf("the clusters are given twice, by the 'cluster' argument and by %s in the formula",
                                    survival::untangle.specials(Terms, "cluster", 1:10)$vars[1L]))
    special_term(Terms, "cluster")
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

# tt() terms (coxph's time-transformed covariates) are not fitted in the
# censoring model; they are refused by name before the model frame is
# built, where tt() would be an unknown function.  `where` ends the
# message.
check_no_tt <- function(Terms, where)
{
    if (length(attr(Terms, "specials")$tt))
        stop(call. = FALSE, sprintf("tt() terms (time-varying coefficients) are not supported yet%s", where))
    invisible()
}

# Evaluates the call of model.frame() `mf` in `env`, with a clear message
# when the weights or the clusters given as arguments do not have one
# value for each row of the data (model.frame() names only the column).
frame_with_extras <- function(mf, env)
{
    tryCatch(eval(mf, env), error = function(e) {
        which <- regmatches(conditionMessage(e),
                            regexpr("(?<=found for '\\()(weights|cluster|id)(?=\\)')",
                                    conditionMessage(e), perl = TRUE))
        if (!length(which)) stop(e)
        rows <- mf[!names(mf) %in% c("weights", "cluster", "id", "subset")]
        n <- nrow(eval(rows, env))
        data <- if (is.null(mf$data)) NULL else eval(mf$data, env)
        k <- length(eval(mf[[which]], data, environment(mf$formula)))
        stop(call. = FALSE, sprintf("'%s' has %d value%s for the %d rows of the data",
                                    which, k, if (k == 1L) "" else "s", n))
    })
}

# Whether the case weights are frequencies (weights.type = "frequency"),
# each the number of subjects its row stands for, rather than sampling
# weights (the default).  Frequencies need the weights, and they are
# not the weights of a propensity model, which are sampling weights.
# `weighted`, `propensity`: the caller gave them.
frequency_choice <- function(weights.type, weighted, propensity)
{
    bad <- "'weights.type' must be \"sampling\" or \"frequency\""
    if (!is.character(weights.type) || !length(weights.type) || anyNA(weights.type))
        stop(call. = FALSE, bad)
    type <- tryCatch(match.arg(weights.type, c("sampling", "frequency")),
                     error = function(e) stop(call. = FALSE, bad))
    if (type == "sampling") return(FALSE)
    if (propensity)
        stop(call. = FALSE, "weights.type = \"frequency\" does not go with 'propensity': the weights of a propensity model are sampling weights, not counts of subjects")
    if (!weighted)
        stop(call. = FALSE, "weights.type = \"frequency\" needs 'weights': the number of subjects each row stands for")
    TRUE
}

# How the weights take a censoring tied with a later event: "right"
# counts it in the censoring survival at that time, G(t); "left" takes
# the left limit G(t-), as cmprsk::crr does (see man/fgweight.Rd).
ties_choice <- function(cens.ties)
{
    bad <- "'cens.ties' must be \"right\" or \"left\""
    if (!is.character(cens.ties) || !length(cens.ties) || anyNA(cens.ties))
        stop(call. = FALSE, bad)
    tryCatch(match.arg(cens.ties, c("right", "left")),
             error = function(e) stop(call. = FALSE, bad))
}

# The convention for tied times of a fitted object (objects made before
# it was recorded took "right").
fit_ties <- function(fit) if (identical(fit$cens.ties, "left")) "left" else "right"

# The reference engine fits neither case weights, nor clusters, nor
# delayed entry, nor several rows per subject, and its censoring
# survivals count the censorings at a time (cens.ties = "right"): asked
# for by name with any of the others, it is refused.
check_reference_design <- function(engine, weights, cluster, entry, frequency = FALSE,
                                   cens.ties = "right", id = NULL)
{
    if (engine != "reference") return(invisible())
    used <- c(weights = !is.null(weights), clusters = !is.null(cluster),
              `delayed entry` = !is.null(entry), `subjects given by id` = !is.null(id))
    names(used)[1L] <- if (frequency) "frequency weights" else "case weights"
    if (any(used))
        stop(call. = FALSE, sprintf("the reference engine fits unweighted right-censored data of independent subjects only, and this fit has %s; use engine = \"scalable\"",
                                    paste(names(used)[used], collapse = " and ")))
    if (cens.ties != "right")
        stop(call. = FALSE, "the reference engine counts a censoring at time t in the censoring survival at t, G(t) (cens.ties = \"right\"), as its recorded results do; use engine = \"scalable\" for cens.ties = \"left\"")
    invisible()
}

# Several rows per subject (id) are fitted with sampling weights: a row
# of frequency weight k would stand for k subjects, whose rows the cluster
# of a subject cannot tell apart; and a propensity model is fitted to one
# row per subject.  Both are refused with id.
check_id_design <- function(id, frequency, prop)
{
    if (is.null(id)) return(invisible())
    if (frequency)
        stop(call. = FALSE, "weights.type = \"frequency\" does not go with 'id': a row of several rows per subject is part of one subject's follow-up, not a count of subjects")
    if (!is.null(prop))
        stop(call. = FALSE, "'propensity' does not go with 'id': the propensity model is fitted to one row per subject, and several rows per subject would count each subject once for each of its rows")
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
        if (anyNA(mf[[v]]) && all(is.na(mf[[v]])))
            stop(call. = FALSE, sprintf("%s '%s' is missing (NA) for every subject", what, v))
    invisible()
}

# Whether a column of a model frame has a missing value; a response
# matrix of class "Surv" is read without its class (its is.na() method,
# which anyNA() calls, forms a copy).
column_has_na <- function(v)
{
    if (inherits(v, "Surv") && is.double(v)) .Call("ketumo_any_missing", v, PACKAGE = "ketumo")
    else anyNA(v)
}

# Applies the missing-value filter to a model frame built with every row
# (na.action given as a function, its name or NULL for none), as
# model.frame() applies it, and then drops the factor levels that no
# remaining row has, as model.frame(drop.unused.levels = TRUE) does.
# The filters of package stats leave a frame without missing values as
# it is, and are not run on one.
apply_na_action <- function(mf, na.action)
{
    out <- mf
    if (is.character(na.action)) na.action <- get(na.action, mode = "function")
    standard <- list(stats::na.omit, stats::na.exclude, stats::na.fail, stats::na.pass)
    if (!is.null(na.action) && any(vapply(standard, identical, NA, na.action)) &&
        !any(vapply(mf, column_has_na, NA)))
        na.action <- NULL
    if (!is.null(na.action)) {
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
            ketumo_stop("ketumo_constant", sprintf("%s '%s' is constant: it has a single value in the data", what, v))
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
        Z <- design_columns(stats::model.matrix(cTerms, mf))
    }
    list(Z = Z, strata = strata, strata_vars = strata_vars)
}

# The columns of a model matrix other than its intercept, without row
# names (the subjects' names stay with the model frame, subject_names()).
# model.matrix() puts the intercept first, so the columns are one run of
# the matrix's storage, read as such: subsetting the matrix would copy
# its row names along and make them strings.
design_columns <- function(M)
{
    lead <- intercept_columns(M)
    n <- nrow(M)
    out <- .subset(M, seq.int(lead * n + 1, length.out = n * (ncol(M) - lead)))
    dim(out) <- c(n, ncol(M) - lead)
    dimnames(out) <- list(NULL, colnames(M)[-seq_len(lead)])
    out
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

# Builds the fitted object from the engine's raw result (sorted order).
# The data as the engine saw them stay in the engine's sorted order, once,
# in `sorted` (with `ord`, sorted position -> row of the model frame):
# hazard_influence(), residuals() and zph() read them there.  The
# coefficient influence is kept there too for the reference engine; the
# scalable engine forms it again from the sorted data on request (the
# same numbers), and the accessor `$.fgweight` gives `beta_if` in the
# caller's row order, named.  `design` is what design_summary() keeps of
# the model frame and the design matrix (the row names only when they are
# not the automatic 1 ... n).  `hazard_state` holds what the scalable engine's hazard
# influence needs beyond the sorted data (NULL when there is no variance
# or the engine stores the hazard influence, as the reference engine
# does, in `cum_haz_if`).  The terms keep what predict() needs to rebuild
# the design of new data (prediction_terms()), and `last_time`, the
# largest observed time on the engine's scale, is where plot() ends the
# curves.  The case weights, clusters and entry times are kept in the
# caller's order (NULL when not given); with clusters, the variance and
# the standard errors of the hazard are formed from the cluster sums of
# the influences, the clusters taken in the sorted order.
new_fgweight <- function(raw, prepared, call, design, contrasts, cens, censoring, levels)
{
    beta <- raw$beta
    names(beta) <- design$names
    # formed in the sorted order, so that it does not depend on the order
    # of the caller's rows; the scalable engine's from the cluster sums of
    # the influence rows, clusters numbered by their first rows (so that
    # clusters of one subject give the rows, bit for bit)
    p <- length(beta)
    var <- if (!isTRUE(raw$variance_ok)) matrix(NA_real_, p, p)
           else if (is.null(raw[["var"]])) crossprod(raw$beta_if) else raw[["var"]]
    dimnames(var) <- list(names(beta), names(beta))
    beta_var <- raw$beta_var
    names(beta_var) <- names(beta)
    sorted <- prepared[c("time", "code", "X", "Zc", "strata", "weights", "entry", "cluster", "ord",
                         "rstrata")]
    sorted$entry <- entry_in_effect(prepared$entry, prepared$time)
    # (the scalable engine forms its coefficient influence again on request)
    sorted["beta_if"] <- list(if (isTRUE(raw$variance_ok)) raw$beta_if)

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
        cum_haz_if = NULL,
        basehaz = hazard_table(raw, design$rstrata),
        rstrata = strata_record(design$rstrata, raw),
        n = prepared$n,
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
        cens.ties = prepared$cens.ties,
        converged = raw$converged,
        messages = raw$messages,
        engine = prepared$engine,
        engine_reason = prepared$engine_reason,
        hazard_state = raw$hazard_state,
        call = call,
        terms = design$terms,
        response_vars = design$response_vars,
        xlevels = design$xlevels,
        contrasts = contrasts,
        sorted = sorted,
        row_names = design$row_names,
        means = if (prepared$frequency) frequency_means(prepared) else design$means,
        last_time = max(prepared$time),
        na.action = design$na.action,
        weights = NULL,
        weights.type = if (prepared$frequency) "frequency" else "sampling",
        subjects = subject_counts(prepared),
        cluster = NULL,
        id = NULL,
        entry = NULL,
        n_clusters = if (!is.null(prepared$cluster)) max(prepared$cluster),
        first_exit = min(prepared$time)),
        class = "fgweight")
    fit["cum_haz_if"] <- list(in_caller_rows(fit, raw$cum_haz_if))
    for (v in c("weights", "cluster", "entry", "id"))
        fit[v] <- list(with_excluded_rows(fit, prepared$given[[v]]))
    clustered_hazard_se(fit, raw$hazard_s2)
}

# The positions in the sorted order of the rows of the model frame (the
# inverse of the sorting permutation `ord`).
caller_positions <- function(ord)
{
    back <- integer(length(ord))
    back[ord] <- seq_along(ord)
    back
}

# A per-subject result v (vector, or matrix with a row for each subject;
# sorted order) in the caller's row order, the rows of a matrix named as
# the rows of the model frame, and the rows na.exclude kept out restored
# as NA.  NULL stays NULL.
in_caller_rows <- function(fit, v)
{
    if (is.null(v)) return(NULL)
    back <- caller_positions(fit$sorted$ord)
    if (is.matrix(v)) {
        v <- v[back, , drop = FALSE]
        rownames(v) <- subject_names(fit)
    } else {
        v <- v[back]
    }
    with_excluded_rows(fit, v)
}

# A per-subject vector or matrix in the order of the model frame's rows,
# with the rows na.exclude kept out restored as NA.  NULL stays NULL.
with_excluded_rows <- function(fit, v)
    if (is.null(v) || is.null(fit$na.action)) v else stats::naresid(fit$na.action, v)

# The row names of a model frame, or NULL when they are 1 ... n (told by
# their compact form c(NA, n) when they are stored so, without forming
# them).
plain_row_names <- function(mf)
{
    stored <- .row_names_info(mf, type = 0L)
    if (is.integer(stored) && length(stored) == 2L && is.na(stored[1L])) return(NULL)
    rn <- attr(mf, "row.names")
    if (!identical(rn, seq_len(nrow(mf)))) rn
}

# The row names of the model frame the fit was made from.
subject_names <- function(fit)
    as.character(if (is.null(fit$row_names)) seq_len(fit$n) else fit$row_names)

# The number of rows of the per-subject results: the subjects fitted and
# the rows na.exclude kept out.
result_rows <- function(fit)
{
    na.action <- fit$na.action
    fit$n + if (inherits(na.action, "exclude")) length(na.action) else 0L
}

# The influence of each subject on the coefficients, n x p in the
# caller's row order (NA when the fit has no variance): as kept, or formed
# again by the scalable engine.
coefficient_influence <- function(fit)
{
    B <- fit$sorted$beta_if
    beta <- fit$coefficients
    if (is.null(B) && isTRUE(fit$variance_ok)) B <- engine_adapter(fit)$coefficient_influence(fit)
    if (is.null(B)) B <- matrix(NA_real_, fit$n, length(beta))
    B <- in_caller_rows(fit, B)
    colnames(B) <- names(beta)
    B
}

# Fields of a fit; `beta_if` is formed from the sorted influence when it
# is asked for, the rest are read as stored (partial names match, as for
# a list).
`$.fgweight` <- function(x, name)
{
    if (identical(name, "beta_if")) coefficient_influence(x)
    else .subset2(x, name, exact = FALSE)
}

# With clusters, the standard error of the baseline hazard at each event
# time is the norm of the cluster sums of its influence there: the root
# of the clustered moments s2, as the engine's fit gave them or else from
# hazard_moments() (clusters come only with the scalable engine),
# negative rounding clipped to 0.  When each cluster holds one subject of
# sampling weight those sums are the influences themselves, and the
# engine's standard errors stand (a row of frequency weight k is a
# cluster of k subjects).
clustered_hazard_se <- function(fit, s2 = NULL)
{
    nev <- nrow(fit$basehaz)
    if (is.null(fit$sorted$cluster) || fit$n_clusters == fit$n && !frequency_weights(fit) ||
        !isTRUE(fit$variance_ok) || !nev)
        return(fit)
    if (is.null(s2)) s2 <- hazard_moments(fit, seq_len(nev))$s2
    fit$basehaz$se <- sqrt(pmax(s2, 0))
    fit
}

# Whether a fit's case weights are frequencies (weights.type = "frequency").
frequency_weights <- function(fit) identical(fit$weights.type, "frequency")

# The subjects the rows of a fit stand for, list(n, counts) as
# prepare_fit() counts its rows (events of interest, competing events,
# censored): with frequency weights, the sums of the weights; with
# several rows for some subject (id), the subjects, counted by their last
# rows, with their entry times (entry) and several = TRUE; NULL
# otherwise, the rows being the subjects.
subject_counts <- function(prepared)
{
    rows <- prepared$rows
    if (isTRUE(rows$several))
        return(list(n = rows$subjects, counts = rows$counts, several = rows$several,
                    entry = if (!is.null(prepared$entry)) rows$entry_first))
    if (!prepared$frequency) return(NULL)
    w <- prepared$weights
    code <- prepared$code
    list(n = sum(w), counts = c(events = sum(w[code == 1L]), competing = sum(w[code == 2L]),
                                censored = sum(w[code == 0L])))
}

# The means of the covariates over the subjects that frequency weights
# count, the means of the data with each row repeated its weight times
# (the sorted design of prepare_fit()).
frequency_means <- function(prepared)
{
    w <- prepared$weights
    stats::setNames(colSums(prepared$X * w) / sum(w), colnames(prepared$X))
}
