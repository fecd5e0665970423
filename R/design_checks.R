# Checks of the design made before an engine runs, each ending in an error
# or a warning that names what it found: aliased columns of the regression
# or the censoring model, too few clusters for a clustered variance, data
# that look like several rows per subject, and (a message) censoring
# covariates that the regression does not hold.

# A column whose part not explained by the columns before it has less
# than this share of its own variance (a squared multiple correlation
# above 1 - alias_tol) is aliased.  The crossproduct it is judged on is
# exact to far below this share; the Newton iteration fails on columns
# nearly as collinear (its information collapses), so that a column this
# close to the others has no estimate either way.
alias_tol <- 1e-9

# The columns of a covariance-like p x p matrix S (a centred
# crossproduct, or an information matrix) that are linear combinations
# of the columns before them, judged in order as lm() and coxph() judge
# theirs: the squared residual of column j on the kept columns before it,
# S scaled to unit diagonal, below tol.  Columns of zero diagonal are
# aliased with nothing before them.  Returns, for each aliased column
# (by index), the indices of the kept columns it combines (those of
# non-negligible weight), as a named list; list() when there are none.
aliased_columns <- function(S, tol = alias_tol)
{
    d <- diag(S)
    R <- S / sqrt(outer(d, d))
    kept <- integer()
    aliased <- list()
    for (j in seq_along(d)) {
        if (!(d[j] > 0)) {
            aliased[[as.character(j)]] <- integer()
            next
        }
        b <- if (length(kept)) solve(R[kept, kept, drop = FALSE], R[kept, j]) else numeric()
        residual <- 1 - sum(R[j, kept] * b)
        if (residual < tol) aliased[[as.character(j)]] <- kept[abs(b) > 1e-6]
        else kept <- c(kept, j)
    }
    aliased
}

# "a, b and c"; name_list() of the names quoted.
and_list <- function(x)
{
    if (length(x) < 2L) return(x)
    paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}
name_list <- function(x) and_list(sprintf("'%s'", x))

# Refuses a design (the sorted n x k double matrix M of the regression or
# the censoring model) with a column that is constant among the subjects
# of positive weight or a linear combination of the columns before it
# (aliased_columns() of the centred crossproduct of those subjects' rows,
# one pass over M for the means and one for the crossproduct: k x k work
# after O(n k^2)).  model: "regression" or "censoring model".  Returns
# the standard deviation of each column among those subjects, by which
# a failure of the fit is read (regression_failure(), censoring_failure()).
check_aliasing <- function(M, weights, model)
{
    if (!ncol(M)) return(numeric())
    cp <- engine_helper(.Call("ketumo_centred_crossprod", M, weights, PACKAGE = "ketumo"))
    names <- colnames(M)
    which <- if (model == "regression") "covariate" else "censoring covariate"
    const <- which(cp$lo == cp$hi)
    if (length(const))
        ketumo_stop("ketumo_constant", sprintf("%s '%s' is constant among the subjects of positive weight: it cannot be estimated",
                                    which, names[const[1L]]))
    aliased <- aliased_columns(cp$cross)
    if (length(aliased)) {
        cols <- as.integer(names(aliased))
        one <- length(cols) == 1L
        each <- vapply(aliased, function(k) name_list(names[k]), "")
        combos <- if (one) sprintf("it is a linear combination of %s", each)
                  else paste(sprintf("'%s' is a linear combination of %s", names[cols], each), collapse = "; ")
        regression <- model == "regression"
        ketumo_stop("ketumo_aliased", sprintf("the %s column%s %s %s aliased: %s, so %s %scoefficient%s cannot be estimated; remove %s from the %s",
                                    if (regression) "covariate" else "censoring model's covariate",
                                    if (one) "" else "s", name_list(names[cols]), if (one) "is" else "are",
                                    combos, if (one) "its" else "their", if (regression) "" else "censoring ",
                                    if (one) "" else "s", if (one) "it" else "them",
                                    if (regression) "formula" else "censoring formula"))
    }
    structure(sqrt(diag(cp$cross) / cp$rows) / cp$scale, names = names)
}

# The clustered robust variance is the crossproduct of the clusters'
# sums of the influence, which add up to zero: with G clusters (of
# positive weight) it has rank at most G - 1, is 0 for a single cluster
# and singular for no more clusters than coefficients, and it
# underestimates the variance when the clusters are few.  A single
# cluster is refused; fewer than min_clusters, or no more than the p
# coefficients, get a warning (when the variance is computed).
#  cluster  the cluster numbers 1 ... of the subjects (NULL: none)
min_clusters <- 20L
check_clusters <- function(cluster, weights, p, variance)
{
    if (is.null(cluster)) return(invisible())
    count <- length(unique(if (is.null(weights)) cluster else cluster[weights > 0]))
    if (count < 2L)
        ketumo_stop("ketumo_single_cluster", "the clustered variance needs at least two clusters, and the data have a single cluster (of subjects of positive weight): its robust variance would be zero; leave 'cluster' out for the robust variance of independent subjects")
    if (variance && (count < min_clusters || count <= p))
        ketumo_warning("ketumo_few_clusters", sprintf("only %d clusters: the clustered robust variance is formed from %d cluster sums, %s; its standard errors are unreliable with fewer than about %d clusters",
                                       count, count,
                                       if (count <= p) sprintf("so that its variance matrix has rank at most %d for %d coefficients (it is singular)", count - 1L, p)
                                       else "which underestimate the variance when they are few",
                                       min_clusters))
    invisible()
}

# Counting-process data, a subject's follow-up split into several rows
# (tstart, tstop] of which all but the last end censored, need `id`, the
# subject of each row (rows.R): without it each row would be fitted as a
# subject of its own entering late.  The rows are judged by the abutting pairs of
# ketumo_abutting_rows() (within each cluster when there are clusters):
# how many rows can each continue a different censored row, and their
# balance, that number over the rows entering or stopping at the times
# where both happen.  A subject's rows meet one to one, a balance near 1
# (0.88 to 1 for mgus2 split at one time, at five, at every year of age,
# or at a random time for each subject); times on a coarse scale meet by
# chance, many entries to a few censorings, a balance of 0.04 to 0.32
# (mgus2 on the age scale in whole years at entry and months of
# follow-up, 2.4 % of the rows paired, or 6.6 % with death as a
# censoring; integer times in 0 .. 50; a day scale over ten years).  With
# a balance above several_rows_balance and more than several_rows_share
# of the rows (and at least several_rows_least) paired, the data look
# like several rows per subject: refused with clusters, a warning
# without; with clusters, fewer such pairs get a warning.  Sorted data as
# prepare_fit() has them: time, code (0 censored), entry, the cluster
# numbers (or NULL) and ord, sorted position -> row.
several_rows_balance <- 0.5
several_rows_share <- 0.01
several_rows_least <- 3
check_several_rows <- function(time, code, entry, cluster, ord, cencode)
{
    if (is.null(entry)) return(invisible())
    ab <- engine_helper(.Call("ketumo_abutting_rows", time, as.integer(code), entry, cluster,
                              PACKAGE = "ketumo"))
    n <- length(time)
    clustered <- !is.null(cluster)
    if (!ab$pairs || ab$pairs <= several_rows_balance * ab$meeting) return(invisible())
    many <- ab$pairs > several_rows_share * n && ab$pairs >= several_rows_least
    if (!many && !clustered) return(invisible())
    found <- sprintf("%s of the %d rows (%.2g%%) start exactly where a row with status %s%s stops (the first, row %d, at %s, where row %d stops)",
                     format(ab$rows), n, 100 * ab$rows / n, format(cencode),
                     if (clustered) " of the same cluster" else "", ord[ab$first],
                     format(entry[ab$first]), ord[ab$partner])
    if (clustered && many)
        ketumo_stop("ketumo_several_rows", sprintf("the data look like several rows per subject (counting-process data): %s; give the subject of each row as 'id' (fgweight(Surv(tstart, tstop, status) ~ ..., id = subject)), which joins a subject's rows, or one row per subject",
                                    found))
    ketumo_warning("ketumo_several_rows", sprintf("%s: the data look like several rows per subject (counting-process data)%s. fgweight() fits each row as a separate subject with delayed entry, so that a subject's later rows count as other subjects entering late and its split points as censorings, which biases the censoring weights and the coefficients; give the subject of each row as 'id' (fgweight(Surv(tstart, tstop, status) ~ ..., id = subject)) to join a subject's rows",
                                   found, if (clustered) " in these rows, unless their times meet by chance" else ""))
    invisible()
}

# The weights G(t) / G(X) of the censoring model enter only for the
# subjects with a competing event; the others keep weight 1 while at risk.
# Censoring on a variable the regression does not hold then leaves the
# bias it causes in the risk sets, unless that variable is unrelated to
# the event times given the regression covariates.  A message names the
# censoring model's variables (covariates and strata) that are not
# variables of the regression.
censoring_outside_regression <- function(Terms, cTerms)
{
    vars <- function(tt) {
        v <- as.list(attr(tt, "variables"))[-1L]
        if (attr(tt, "response") > 0L) v <- v[-attr(tt, "response")]
        unique(unlist(lapply(v, all.vars)))
    }
    outside <- setdiff(vars(cTerms), vars(Terms))
    if (!length(outside)) return(invisible())
    many <- length(outside) > 1L
    message(sprintf("the censoring model uses %s, which %s not in the regression: the censoring weights adjust only the subjects after a competing event (the others keep weight 1), so that they remove the bias of censoring that depends on %s only when %s in the regression too; if %s related to the event times given the regression covariates, the estimates keep that bias (see \"What the censoring model corrects\" in ?fgweight)",
                    name_list(outside), if (many) "are" else "is", if (many) "them" else "it",
                    if (many) "they are" else "it is", if (many) "they are" else "it is"))
    invisible()
}

# The result of a .Call of the scalable engine's checks of the sorted
# data, `expr`, with the engine's words for its failures, as
# fit_scalable() and interpret_messages() give them for the fit: an
# error is a failure of the engine, a result that reports no memory the
# library's lack of memory.
engine_helper <- function(expr)
{
    res <- tryCatch(expr, error = function(e)
        ketumo_stop("ketumo_engine_failed", "the scalable engine failed: ", conditionMessage(e)))
    if (is.list(res) && identical(res$converged, FALSE) && "no_memory" %in% status_names(res$status))
        ketumo_stop("ketumo_memory", "the library could not obtain the memory to fit the model")
    res
}
