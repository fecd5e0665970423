# Wald tests of the terms of a Fine-Gray fit and the model methods that
# let a fit be taken apart and refitted as a coxph fit can: formula(),
# terms(), model.frame(), model.matrix(), fitted() and, through the stored
# call, update().  See man/anova.fgweight.Rd.

# The regression formula of a fit, with its response and with any "."
# already expanded against the data; a cluster() term of the caller's
# formula, which the fit's terms do not keep, is kept, so that update()
# refits with the same clusters.  Its environment is that of the
# caller's formula, so that update() refits in the caller's world.  A
# fit with time-varying terms gives the caller's formula itself.
formula.fgweight <- function(x, ...)
{
    if (!is.null(x$time_varying)) return(x$time_varying$formula)
    user_env <- parent.env(environment(x$terms))
    f <- x$call$formula
    if (!inherits(f, "formula")) f <- eval(f, user_env)
    f <- stats::as.formula(f)
    tt <- stats::terms(f, specials = "cluster", allowDotAsName = TRUE)
    at <- attr(tt, "specials")$cluster
    f[[3L]] <- x$terms[[2L]]
    if (length(at))
        f[[3L]] <- call("+", f[[3L]], attr(tt, "variables")[[at + 1L]])
    environment(f) <- user_env
    f
}

# The terms of the regression formula with the response, carrying the
# "predvars" the fit recorded so that data-dependent terms (poly(), ns())
# are evaluated as in the fit.
terms.fgweight <- function(x, ...)
{
    if (!is.null(x$time_varying)) return(x$time_varying$split_terms)
    tt <- stats::terms(formula.fgweight(x))
    attr(tt, "predvars") <- as.call(c(quote(list), attr(tt, "variables")[[2L]],
                                      as.list(attr(x$terms, "predvars"))[-1L]))
    attr(tt, "dataClasses") <- attr(x$terms, "dataClasses")
    tt
}

# The model frame of the fit: the response and the covariates of the rows
# the fit used, rebuilt from the call's data and subset (split again
# where the fit has time-varying terms).  Rows that the
# fit's na.action removed (for a missing value in the regression or in the
# censoring model) are removed again, and factors keep the fit's levels.
model.frame.fgweight <- function(formula, ...)
{
    fit <- formula
    tt <- terms.fgweight(fit)
    env <- new.env(parent = environment(tt))
    env$Surv <- fg_surv
    environment(tt) <- env
    mf <- fit$call[c(1L, match(c("data", "subset"), names(fit$call), 0L))]
    mf$formula <- tt
    mf$na.action <- quote(stats::na.pass)
    mf[[1L]] <- quote(stats::model.frame)
    # (with time-varying terms, the rows of the split data)
    if (!is.null(fit$time_varying)) {
        mf$data <- split_again(fit)
        mf$subset <- NULL
    }
    mf <- eval(mf, env)
    if (!is.null(fit$na.action)) {
        mf <- mf[-as.integer(fit$na.action), , drop = FALSE]
        attr(mf, "na.action") <- fit$na.action
    }
    for (v in names(fit$xlevels)) mf[[v]] <- factor(mf[[v]], levels = fit$xlevels[[v]])
    mf
}

# The design matrix of the fit (no intercept column), one row for each
# subject the fit used, with the "assign" attribute mapping each column to
# its term and the fit's contrasts.
model.matrix.fgweight <- function(object, ...)
{
    mf <- model.frame.fgweight(object)
    X <- stats::model.matrix(attr(mf, "terms"), mf, contrasts.arg = object$contrasts)
    keep <- colnames(X) != "(Intercept)"
    assign <- attr(X, "assign")[keep]
    contrasts <- attr(X, "contrasts")
    X <- X[, keep, drop = FALSE]
    attr(X, "assign") <- assign
    attr(X, "contrasts") <- contrasts
    X
}

# The linear predictor x'beta (type "lp", not centred) or the relative
# subdistribution hazard exp(x'beta) (type "risk") of each subject, in the
# caller's row order; under na.exclude the rows left out are NA.
fitted.fgweight <- function(object, type = c("lp", "risk"), ...)
{
    type <- match.arg(type)
    lp <- drop(model.matrix.fgweight(object) %*% object$coefficients)
    if (type == "risk") lp <- exp(lp)
    if (is.null(object$na.action)) lp else stats::naresid(object$na.action, lp)
}

# The Wald statistic b' V^-1 b of the coefficients in `cols`, with its
# degrees of freedom and chi-square p-value, V the robust variance.
wald_row <- function(fit, cols)
{
    b <- fit$coefficients[cols]
    V <- fit$var[cols, cols, drop = FALSE]
    chisq <- drop(crossprod(b, solve(V, b)))
    c(Df = length(cols), Chisq = chisq,
      "Pr(>Chisq)" = stats::pchisq(chisq, length(cols), lower.tail = FALSE))
}

# The term to which each coefficient of a fit belongs, by label.
coefficient_terms <- function(fit)
{
    labels <- attr(fit$terms, "term.labels")
    labels[attr(model.matrix.fgweight(fit), "assign")]
}

wald_heading <- "Wald tests with the robust (sandwich) variance of the coefficients\n"

# anova() of one fit: a Wald test of each term, all of its columns
# together; of two fits, the Wald test in the larger of the terms the
# smaller lacks.
anova.fgweight <- function(object, ...)
{
    others <- list(...)
    if (length(others)) return(anova_nested(object, others))
    if (!object$variance)
        stop(call. = FALSE, "anova() needs the variance of the coefficients: refit with variance = TRUE")
    term <- coefficient_terms(object)
    labels <- unique(term)
    tab <- t(vapply(labels, function(l) wald_row(object, which(term == l)), numeric(3L)))
    structure(as.data.frame(tab), row.names = labels,
              heading = c(wald_heading,
                          "Terms tested one at a time, every other term kept in the model\n"),
              class = c("anova", "data.frame"))
}

# The comparison of two nested fits of the same data.
anova_nested <- function(object, others)
{
    if (length(others) != 1L || !inherits(others[[1L]], "fgweight"))
        stop(call. = FALSE, "anova() compares two fgweight fits")
    fits <- list(object, others[[1L]])
    fits <- fits[order(vapply(fits, function(f) length(f$coefficients), 0L))]
    small <- fits[[1L]]
    large <- fits[[2L]]
    if (!identical(deparse(small$call$data), deparse(large$call$data)))
        stop(call. = FALSE, sprintf("the fits are not of the same data (data = %s and data = %s)",
                                    deparse1(small$call$data), deparse1(large$call$data)))
    if (small$n != large$n)
        stop(call. = FALSE, sprintf("the fits are not of the same subjects (%d and %d subjects)",
                                    small$n, large$n))
    term <- coefficient_terms(large)
    extra <- setdiff(term, attr(small$terms, "term.labels"))
    if (!all(attr(small$terms, "term.labels") %in% term))
        stop(call. = FALSE, "the fits are not nested: the terms of one must be a subset of the other's")
    if (!length(extra))
        stop(call. = FALSE, "the fits have the same terms: there is nothing to test")
    if (!large$variance)
        stop(call. = FALSE, "anova() needs the variance of the coefficients: refit with variance = TRUE")
    tab <- rbind(NA, wald_row(large, which(term %in% extra)))
    models <- vapply(fits, function(f) deparse1(formula.fgweight(f)[[3L]]), "")
    structure(as.data.frame(tab), row.names = c("Model 1", "Model 2"),
              heading = c(wald_heading,
                          paste0("Model ", 1:2, ": ", models, collapse = "\n"),
                          sprintf("\nModel 2 against model 1: the terms %s tested in model 2\n",
                                  paste(extra, collapse = ", "))),
              class = c("anova", "data.frame"))
}
