# Predicted cumulative incidence along a covariate path: newdata in
# counting-process form, several rows for each prediction, named by `id`.

# The columns of newdata that give the intervals of a path: the first two
# variables of the fit's response Surv(tstart, tstop, status), or, for a
# fit of Surv(time, status), its time variable alone (each row then
# begins where the previous row of its path ends, the first at 0).
# Returns the names, c(start, stop) or c(NA, stop).
path_columns <- function(object)
{
    vars <- object$response_vars
    cols <- if (length(vars) == 3L) vars[1:2] else c(NA_character_, vars[1L])
    if (is.null(vars) || is.na(cols[2L]) || length(vars) == 3L && is.na(cols[1L]))
        stop(call. = FALSE, "a path needs the times of the fit's response as columns of 'newdata', and the fit's response does not name them as plain variables (such as Surv(tstart, tstop, status))")
    cols
}

# The rows of the paths in newdata, checked and ordered: the rows of each
# value of `ids` must abut (as the rows of a subject in fgweight()),
# begin where the fit's baseline hazard is still 0 (no event time at or
# before the first start: the incidence is accumulated from time 0, and
# the covariates before the start are not given) and cover some time.
# Returns list(X (design rows, in path order), start, stop, path (the
# number of each row's path), labels (the paths' ids)).
path_rows <- function(object, newdata, ids)
{
    if (!is.data.frame(newdata)) stop(call. = FALSE, "'newdata' must be a data frame")
    if (length(ids) != nrow(newdata))
        stop(call. = FALSE, sprintf("'id' has %d values for the %d rows of 'newdata'", length(ids), nrow(newdata)))
    cols <- path_columns(object)
    for (v in cols[!is.na(cols)])
        if (!is.numeric(newdata[[v]]) || anyNA(newdata[[v]]))
            stop(call. = FALSE, sprintf("a path in 'newdata' needs the column '%s' of the fit's response, numbers without NA, to give the end%s of each row",
                                        v, if (is.na(cols[1L])) "" else " or the start"))
    stop_time <- newdata[[cols[2L]]]
    start <- if (is.na(cols[1L])) path_starts(ids, stop_time) else newdata[[cols[1L]]]
    if (any(stop_time <= start))
        stop(call. = FALSE, sprintf("row %d of the path in 'newdata' ends (%s) no later than it begins (%s)",
                                    which(stop_time <= start)[1L], format(stop_time[stop_time <= start][1L]),
                                    format(start[stop_time <= start][1L])))
    rows <- subject_rows(ids, start, stop_time, logical(length(ids)), character(length(ids)))
    first_event <- object$basehaz$time[1L]
    early <- start[rows$first] >= first_event
    if (nrow(object$basehaz) && any(early))
        stop(call. = FALSE, sprintf("the path %s in 'newdata' begins at %s, after the first event time of the fit (%s): a path must give the covariates from time 0",
                                    format(ids[rows$first][early][1L]), format(start[rows$first][early][1L]),
                                    format(first_event)))
    ord <- rows$ord
    X <- new_design(object, newdata[ord, , drop = FALSE])
    labels <- ids[rows$first]
    list(X = X, start = start[ord], stop = stop_time[ord],
         path = match(ids[ord], labels), labels = as.character(labels))
}

# For a fit of Surv(time, status), the start of each row of a path: the
# end of the previous row of its path (0 for the first).
path_starts <- function(ids, stop_time)
{
    ord <- order(match(ids, unique(ids)), stop_time)
    key <- ids[ord]
    ends <- stop_time[ord]
    same <- c(FALSE, key[-1L] == key[-length(key)])
    start <- numeric(length(ids))
    start[ord] <- ifelse(same, c(0, ends[-length(ends)]), 0)
    start
}

# The variables of the response Surv(...) of a formula's terms, as
# positional arguments (time, time2, event): the name of each argument
# that is a plain variable, NA for an expression.
response_variables <- function(Terms)
{
    at <- attr(Terms, "response")
    if (!at) return(NULL)
    args <- as.list(attr(Terms, "variables")[[at + 1L]])[-1L]
    given <- names(args)
    if (!is.null(given) && any(nzchar(given))) {
        pos <- match(given, c("time", "time2", "event"))
        pos[!nzchar(given)] <- setdiff(seq_along(args), pos[nzchar(given)])[seq_len(sum(!nzchar(given)))]
        args <- args[order(pos)]
    }
    vapply(args, function(a) if (is.name(a)) as.character(a) else NA_character_, "", USE.NAMES = FALSE)
}

# The cumulative incidence along each path of `rows` (path_rows()) at
# `times`, with standard errors when se.fit.  Along a path whose row m
# covers (a_m, b_m] with covariates x_m, r_m = exp(x_m' beta), the
# cumulative subdistribution hazard is
#   L(t) = sum_m r_m {L0(min(b_m, t)) - L0(min(a_m, t))},   F(t) = 1 - exp(-L(t)),
# and subject i's influence on it, with H_i the influence on L0 and B_i
# that on beta,
#   sum_m r_m {H_i(min(b_m, t)) - H_i(min(a_m, t))} + D(t)' B_i,
#   D(t) = sum_m r_m x_m {L0(min(b_m, t)) - L0(min(a_m, t))},
# summed within the fit's clusters before it is squared; the influence
# on F is (1 - F) times that.  Past the end of its path a prediction is
# NA: the covariates there are not given.  The times are taken a block
# at a time, so that the influences held at once have no more than about
# `budget` entries.
path_incidence <- function(object, rows, times, se.fit, budget = 2^24)
{
    L0 <- c(0, object$basehaz$hazard)
    et <- event_index(object, times)
    np <- length(rows$labels)
    cif <- matrix(NA_real_, length(times), np)
    se <- if (se.fit) cif
    r <- exp(drop(rows$X %*% object$coefficients))
    infl <- if (se.fit) path_influence_parts(object)
    for (j in seq_len(np)) {
        m <- which(rows$path == j)
        inside <- which(times <= max(rows$stop[m]))
        width <- max(1L, floor(budget / (result_rows(object) * (2 * length(m) + 1))))
        for (b in split(inside, ceiling(seq_along(inside) / width))) {
            hi <- outer(event_index(object, rows$stop[m]), et[b], pmin)
            lo <- outer(event_index(object, rows$start[m]), et[b], pmin)
            dL <- r[m] * (L0[hi + 1L] - L0[lo + 1L])
            dim(dL) <- dim(hi)
            L <- colSums(dL)
            cif[b, j] <- -expm1(-L)
            if (se.fit)
                se[b, j] <- exp(-L) * path_hazard_se(object, infl, rows$X[m, , drop = FALSE], r[m], hi, lo, dL)
        }
    }
    list(cif = cif, se = se)
}

# What the standard errors along paths take from the fit once: the
# coefficient influence B of the fitted rows (caller's order, the rows
# na.exclude kept out dropped), the fitted rows, and the clusters the
# influences are summed in (NULL: each row its own), or for frequency
# weights without clusters the factor 1 / sqrt(k) of each row (a row of
# frequency k holds the sum of its k subjects' equal influences).
path_influence_parts <- function(object)
{
    B <- coefficient_influence(object)
    fitted_rows <- stats::complete.cases(B)
    cl <- object$sorted$cluster
    list(B = B[fitted_rows, , drop = FALSE], fitted_rows = fitted_rows,
         cluster = if (!is.null(cl)) in_caller_rows(object, cl)[fitted_rows],
         scale = if (is.null(cl) && frequency_weights(object)) 1 / sqrt(object$weights[fitted_rows]))
}

# The standard error of the cumulative hazard along one path at each
# column of hi/lo (path_incidence()): the hazard's influences at the
# event indices used, combined with the weights A (+r_m at hi, -r_m at
# lo), plus those of the coefficients (infl, path_influence_parts()),
# summed within clusters and squared.
path_hazard_se <- function(object, infl, X, r, hi, lo, dL)
{
    idx <- c(hi, lo)
    keep <- idx > 0L
    u <- sort(unique(idx[keep]))
    nt <- ncol(hi)
    A <- matrix(0, length(u), nt)
    if (length(u)) {
        val <- c(rep(r, nt), -rep(r, nt))[keep]
        key <- (rep(col(hi), 2L)[keep] - 1L) * length(u) + match(idx[keep], u)
        s <- rowsum(val, key)
        A[as.integer(rownames(s))] <- s
    }
    H <- hazard_influence(object, u)[infl$fitted_rows, , drop = FALSE]
    IF <- H %*% A + infl$B %*% crossprod(X, dL)
    if (!is.null(infl$cluster)) IF <- rowsum(IF, infl$cluster, reorder = FALSE)
    else if (!is.null(infl$scale)) IF <- IF * infl$scale
    sqrt(colSums(IF * IF))
}

# predict.fgweight() along the covariate paths of newdata (their rows
# named by `ids`): the incidence at `times` for each path (a column
# each, named by its id), with standard errors and limits when se.fit.
path_prediction <- function(object, newdata, ids, times, se.fit, conf.int, conf.type)
{
    check_prediction(object, times, se.fit)
    rows <- path_rows(object, newdata, ids)
    est <- path_incidence(object, rows, times, se.fit)
    names <- list(format(times), rows$labels)
    dimnames(est$cif) <- names
    out <- list(time = times, cif = est$cif, conf.int = conf.int, conf.type = conf.type)
    if (se.fit) {
        dimnames(est$se) <- names
        out$se <- est$se
        out[c("lower", "upper")] <- conf_limits(est$cif, est$se, conf.int, conf.type)
    }
    class(out) <- "predict.fgweight"
    out
}
