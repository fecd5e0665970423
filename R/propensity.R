# Inverse-probability-of-treatment weights from an estimated propensity
# score, and the coefficients' variance with the propensity model's
# estimation taken into account.
#
# The treatment y_i (0/1) has propensity e_i = mu(x_i' alpha), fitted by a
# binomial glm, and subject i the case weight w_i = w(y_i, e_i):
#   ATE: 1 / e_i when treated, 1 / (1 - e_i) when not;
#   ATT: 1 when treated, e_i / (1 - e_i) when not.
# beta and alpha solve a stacked set of estimating equations, the glm's
# score equations and the Fine-Gray equations weighted by w(alpha).  A
# subject's influence is the derivative of beta in its case weight in both
# of them at once:
#   IF_i = w_i B_i + D A_i,
# B_i = d beta / d w_i (the engine's influence row, which includes w_i,
# divided by w_i), A_i = I^-1 s_i the subject's influence on alpha (s_i its
# glm score x_i (y_i - e_i) mu.eta_i / V(e_i), I the Fisher information
# X' diag(mu.eta^2 / V) X, which for the logit link is the derivative of
# the score), and
#   D = sum_j B_j (d w_j / d alpha)' = sum_j B_j w'(e_j) mu.eta_j x_j',
# the move of beta through every weight as alpha moves.  The hazard's
# own dependence on the weights' estimation is left out: its influence
# takes in alpha through the coefficients only.

# The propensity model `ps` checked and read for the regression frame mf
# (after subset and na.action): the weights of `estimand` for the rows
# of mf, and, in the same rows, A (n x q, the influence on alpha) and
# gradient (n x q, d w_i / d alpha).  weights_given: the fit was given
# case weights as well.  Terms: the regression's terms, which should
# have the treatment.  Returns list(weights, A, gradient, estimand,
# link).
propensity_model <- function(ps, estimand, mf, weights_given, Terms)
{
    if (weights_given)
        stop(call. = FALSE, "give either 'weights' or 'propensity', not both: with 'propensity' the weights are the inverse-probability weights of the propensity model")
    estimand <- check_estimand(estimand)
    check_propensity_glm(ps)
    check_treatment_covariate(ps, Terms)
    rows <- propensity_rows(ps, rownames(mf))
    e <- ps$fitted.values[rows]
    y <- ps$y[rows]
    check_same_treatment(ps, y, mf)
    X <- stats::model.matrix(ps)[rows, !is.na(stats::coef(ps)), drop = FALSE]
    slope <- ps$family$mu.eta(ps$linear.predictors[rows])
    variance <- ps$family$variance(e)
    info <- crossprod(X * (slope / sqrt(variance)))
    A <- (X * ((y - e) * slope / variance)) %*% chol2inv(chol(info))
    treated <- y == 1
    ate <- estimand == "ATE"
    weights <- if (ate) ifelse(treated, 1 / e, 1 / (1 - e)) else ifelse(treated, 1, e / (1 - e))
    # d w / d e: -1 / e^2 and 1 / (1 - e)^2 for ATE, 0 and 1 / (1 - e)^2 for ATT
    dw <- ifelse(treated, if (ate) -1 / e^2 else 0, 1 / (1 - e)^2)
    list(weights = unname(weights), A = unname(A), gradient = unname(X * (dw * slope)),
         estimand = estimand, link = ps$family$link)
}

# Weights that balance the covariates of the propensity model between
# the treatment groups are made for a regression on the treatment; a
# regression without it (every variable of the treatment's expression
# among its covariates) is fitted with a warning.
check_treatment_covariate <- function(ps, Terms)
{
    lhs <- stats::formula(ps)[[2L]]
    if (all(all.vars(lhs) %in% all.vars(stats::delete.response(Terms)))) return(invisible())
    warning(call. = FALSE, sprintf("the treatment of the propensity model ('%s') is not a covariate of the regression, so the fit estimates no effect of it: put it in the formula (Surv(time, status) ~ %s + ...) to estimate its effect with these weights",
                                   deparse1(lhs), deparse1(lhs)))
    invisible()
}

# The estimand named by `estimand`: "ATE" (the default) or "ATT".
check_estimand <- function(estimand)
{
    bad <- "'estimand' must be \"ATE\" or \"ATT\""
    if (!is.character(estimand) || !length(estimand) || anyNA(estimand)) stop(call. = FALSE, bad)
    tryCatch(match.arg(estimand, c("ATE", "ATT")), error = function(e) stop(call. = FALSE, bad))
}

# Stops unless ps is a binomial glm of a 0/1 response without prior
# weights.
check_propensity_glm <- function(ps)
{
    if (!inherits(ps, "glm") || !identical(ps$family$family, "binomial"))
        stop(call. = FALSE, "'propensity' must be a fitted glm() of the treatment with family = binomial")
    if (is.null(ps$y) || !all(ps$y %in% c(0, 1)))
        stop(call. = FALSE, "the response of the propensity model must be the 0/1 treatment")
    if (!all(ps$prior.weights == 1))
        stop(call. = FALSE, "the propensity model has prior weights that are not all 1: fit it without weights")
    invisible()
}

# The positions among the propensity model's rows of the regression's
# rows (named as the model frames name them); every row of each must be
# a row of the other.
propensity_rows <- function(ps, rows)
{
    glm_rows <- names(ps$fitted.values)
    at <- match(rows, glm_rows)
    if (length(glm_rows) != length(rows) || anyNA(at)) {
        missing <- rows[is.na(at)]
        stop(call. = FALSE, sprintf("the propensity model was fitted to %d rows and the regression uses %d%s: fit the propensity model to the rows the regression uses (after subset and na.action)",
                                    length(glm_rows), length(rows),
                                    if (length(missing)) sprintf(", %d of them not among the propensity model's (the first row '%s')",
                                                                 length(missing), missing[1L])
                                    else ""))
    }
    at
}

# Row names match the propensity model's rows to the regression's; when
# its response is a variable, by name, of the regression's frame as well
# (the usual case: the treatment is a covariate), that variable must be the
# model's response in every matched row (a factor's first level the 0, as
# glm() codes it), else the rows were named alike but are not the same
# subjects.
check_same_treatment <- function(ps, y, mf)
{
    lhs <- stats::formula(ps)[[2L]]
    if (!is.name(lhs) || !as.character(lhs) %in% names(mf)) return(invisible())
    v <- as.character(lhs)
    a <- mf[[v]]
    code <- if (is.factor(a)) as.integer(a != levels(a)[1L]) else as.numeric(a)
    differ <- sum(is.na(code) | code != y)
    if (differ)
        stop(call. = FALSE, sprintf("the treatment of the propensity model ('%s') differs from the column '%s' of the data in %d of the rows matched by name: fit the propensity model to the same subjects, with the row names of the data",
                                    v, v, differ))
    invisible()
}

# The fitted object with what the correction needs (D, and A in the
# sorted order) under `propensity`, and its variance, standard errors and
# standard errors of the baseline hazard formed from the corrected
# influence (clustered as the fit is).  The engine's influence B, formed
# again here, is its influence at the weights taken as known.
propensity_variance <- function(fit, prop)
{
    fit$propensity <- prop[c("estimand", "link")]
    if (!isTRUE(fit$variance_ok)) return(fit)
    ord <- fit$sorted$ord
    hf <- hazard_fit(fit)
    B <- scalable_coefficient_influence(hf)
    fit$propensity$D <- crossprod(B / fit$sorted$weights, prop$gradient[ord, , drop = FALSE])
    fit$propensity$A <- prop$A[ord, , drop = FALSE]
    hf <- with_propensity_influence(hf, fit$propensity, known = B)
    cluster <- fit$sorted$cluster
    sums <- if (is.null(cluster)) hf$beta_if else rowsum(hf$beta_if, cluster, reorder = FALSE)
    var <- crossprod(sums)
    dimnames(var) <- list(names(fit$coefficients), names(fit$coefficients))
    fit$var <- var
    fit$se <- sqrt(diag(var))
    fit$beta_var <- diag(var)
    if (nrow(fit$basehaz))
        fit$basehaz$se <- sqrt(pmax(scalable_hazard_moments(hf, cluster)$s2, 0))
    fit
}

# A scalable fit as hazard_fit() assembles it, with the coefficient
# influence corrected for the propensity model when the fit has one (the
# engine's influence at known weights, `known`, plus D A_i for every
# subject, in the sorted order); as it is otherwise.
with_propensity_influence <- function(hf, propensity, known = scalable_coefficient_influence(hf))
{
    if (is.null(propensity$D)) return(hf)
    hf$beta_if <- known + propensity$A %*% t(propensity$D)
    hf
}
