# tidy(), glance() and augment() for "fgweight" fits, the methods of the
# generics package (and so of broom), with the columns of broom's methods
# for coxph fits.  They are registered in .onLoad (R/zzz.R) only when
# generics is present; see man/tidy.fgweight.Rd.

# A data frame as a tibble when the tibble package is there (as it is
# wherever broom is), else as it is.
tidy_frame <- function(df)
{
    if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

# One row per coefficient: term, estimate, std.error (the robust standard
# error), statistic (the Wald z), p.value and, with conf.int, the Wald
# limits of confint().  With exponentiate, the estimate and the limits are
# exp(coef) and its limits; the standard error, z and p stay those of the
# coefficient, as broom gives them.  A fit without a variance has NA
# there.
tidy.fgweight <- function(x, exponentiate = FALSE, conf.int = FALSE, conf.level = 0.95, ...)
{
    tab <- coef_table(x)
    out <- data.frame(term = rownames(tab), estimate = tab[, "coef"],
                      std.error = tab[, "se(coef)"], statistic = tab[, "z"],
                      p.value = tab[, "p"], stringsAsFactors = FALSE)
    if (conf.int) {
        ci <- confint.fgweight(x, level = conf.level)
        out$conf.low <- ci[, 1L]
        out$conf.high <- ci[, 2L]
    }
    if (exponentiate)
        for (f in intersect(c("estimate", "conf.low", "conf.high"), names(out)))
            out[[f]] <- exp(out[[f]])
    rownames(out) <- NULL
    tidy_frame(out)
}

# One row: the numbers of subjects, of events of interest, of competing
# events and of censored subjects (with frequency weights, those the rows
# stand for), the Wald test that every coefficient
# is 0 with the robust variance (NA without a variance), and nobs.  The
# Fine-Gray estimating equation maximises a weighted partial likelihood,
# not a likelihood, so there is no logLik, AIC or BIC.
glance.fgweight <- function(x, ...)
{
    wald <- if (isTRUE(x$variance_ok)) wald_row(x, seq_along(x$coefficients))
            else c(Chisq = NA_real_, "Pr(>Chisq)" = NA_real_)
    n <- subjects_of(x)
    tidy_frame(data.frame(n = n$n, nevent = n$counts[["events"]],
                          ncompeting = n$counts[["competing"]],
                          ncensored = n$counts[["censored"]],
                          statistic.wald = wald[["Chisq"]],
                          p.value.wald = wald[["Pr(>Chisq)"]],
                          nobs = nobs.fgweight(x)))
}

# The rows of `data` that go with the rows of the fit: all of them when
# there are as many as the fit has subjects; when the fit dropped rows
# for missing values and `data` has those rows too, the rest (na.omit),
# or all of them with the fit's values padded with NA (na.exclude).
# Returns the data and the matching values (a matrix, one column each).
augment_rows <- function(x, data, values)
{
    if (nrow(data) == nrow(values)) return(list(data = data, values = values))
    dropped <- x$na.action
    if (is.null(dropped) || nrow(data) != nrow(values) + length(dropped))
        stop(call. = FALSE, sprintf(
            "'data' has %d rows; it must have the %d rows of the fit%s", nrow(data), nrow(values),
            if (is.null(dropped)) ""
            else sprintf(" or the %d of the data it was fitted to", nrow(values) + length(dropped))))
    if (inherits(dropped, "exclude"))
        return(list(data = data, values = stats::naresid(dropped, values)))
    list(data = data[-as.integer(dropped), , drop = FALSE], values = values)
}

# A data frame with each column that holds a response of this package's
# own Surv type (the model frame of a fit has one, a matrix named after
# the call, such as "Surv(etime, status)") split into plain columns named
# after the call's arguments ("etime", "status"; its column names when
# the name is not such a call), the status a factor again when it was
# one.  A name the frame already has is the same variable (an entry time
# that is also a covariate) and is not repeated.
plain_responses <- function(df)
{
    out <- list()
    for (f in names(df)) {
        y <- df[[f]]
        if (!inherits(y, "Surv") || !identical(attr(y, "type"), "fgweight")) {
            out[[f]] <- y
            next
        }
        parts <- response_columns(f, y)
        out[setdiff(names(parts), names(df))] <- parts[setdiff(names(parts), names(df))]
    }
    structure(out, row.names = attr(df, "row.names"), class = "data.frame")
}

# The columns of the response y (a matrix of class "Surv" from fg_surv())
# as a named list, named after the arguments of its call `name` in the
# order fg_surv() takes them, or after the columns of y.
response_columns <- function(name, y)
{
    m <- unclass(y)
    parts <- lapply(seq_len(ncol(m)), function(j) unname(m[, j]))
    levels <- attr(y, "inputAttributes")$event$levels
    if (!is.null(levels)) parts[[ncol(m)]] <- factor(levels[parts[[ncol(m)]]], levels = levels)
    call <- tryCatch(str2lang(name), error = function(e) NULL)
    args <- if (is.call(call)) as.list(match.call(fg_surv, call))[-1L]
    names(parts) <- if (length(args) == ncol(m)) vapply(args, deparse1, "") else colnames(m)
    parts
}

# The data with the columns .fitted, the linear predictor x'beta (type
# "lp") or the relative subdistribution hazard exp(x'beta) (type "risk"),
# and, with se_fit, .se.fit, its standard error from the robust variance
# V: sqrt(x' V x) for the linear predictor, exp(x'beta) sqrt(x' V x) for
# the relative hazard (the delta method).  The linear predictor is not
# centred: it is the one by which predict() scales the baseline hazard,
# which is that of z = 0.  Without newdata, one row for each row of the
# fit (see augment_rows for `data`); with newdata, one for each of its
# rows, NA where a covariate is missing.
augment.fgweight <- function(x, data = model.frame(x), newdata = NULL,
                             type.predict = c("lp", "risk"), se_fit = FALSE, ...)
{
    type.predict <- match.arg(type.predict)
    if (se_fit && !isTRUE(x$variance_ok))
        stop(call. = FALSE, "the fit has no variance: standard errors cannot be computed (use se_fit = FALSE)")
    X <- if (is.null(newdata)) model.matrix.fgweight(x) else new_design(x, newdata)
    lp <- drop(X %*% x$coefficients)
    values <- cbind(.fitted = if (type.predict == "risk") exp(lp) else lp)
    if (se_fit) {
        se <- sqrt(pmax(rowSums((X %*% x$var) * X), 0))
        values <- cbind(values, .se.fit = if (type.predict == "risk") exp(lp) * se else se)
    }
    rows <- if (is.null(newdata)) augment_rows(x, data, values)
            else list(data = newdata, values = values)
    out <- plain_responses(as.data.frame(rows$data))
    for (f in colnames(values)) out[[f]] <- unname(rows$values[, f])
    tidy_frame(out)
}
