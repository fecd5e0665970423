# Time-varying coefficients: tt() terms, as coxph() takes them (the
# covariate transformed by a function of time, `tt`), and tstep(x,
# breaks), the change of x's effect after each break.  The data are split
# into rows on which every such term is constant, the terms evaluated on
# each row, and the rows fitted as several rows per subject (rows.R):
# tstep() splits at its breaks, tt() at every event time of the cause of
# interest.  See "Time-varying coefficients" in man/fgweight.Rd.

# The time-varying terms of a regression formula's terms: list(labels,
# kind ("tt" or "tstep"), x (the covariate's expression), breaks (tstep:
# the sorted breaks)); NULL when there are none.  `env` evaluates the
# breaks.
time_varying_terms <- function(Terms, env)
{
    labels <- attr(Terms, "term.labels")
    calls <- lapply(labels, str2lang)
    kind <- vapply(calls, function(e) if (is.call(e) && as.character(e[[1L]]) %in% c("tt", "tstep"))
                                          as.character(e[[1L]]) else "", "")
    if (!any(nzchar(kind))) return(NULL)
    if (any(attr(Terms, "order")[nzchar(kind)] > 1L) ||
        any(vapply(calls[!nzchar(kind)], function(e) any(all.names(e) %in% c("tt", "tstep")), NA)))
        stop(call. = FALSE, "tt() and tstep() terms cannot be part of an interaction or of another term")
    at <- which(nzchar(kind))
    breaks <- lapply(at, function(k) {
        e <- calls[[k]]
        want <- if (kind[k] == "tt") 2L else 3L
        if (length(e) != want)
            stop(call. = FALSE, sprintf("%s: write %s", labels[k],
                                        if (kind[k] == "tt") "tt(x), one covariate" else "tstep(x, breaks), a covariate and the times its effect changes at"))
        if (kind[k] == "tt") return(NULL)
        b <- eval(e[[3L]], env)
        if (!is.numeric(b) || !length(b) || anyNA(b) || any(!is.finite(b)) || anyDuplicated(b))
            stop(call. = FALSE, sprintf("%s: the breaks must be distinct finite numbers", labels[k]))
        sort(b)
    })
    list(labels = labels[at], kind = kind[at], x = lapply(calls[at], `[[`, 2L), breaks = breaks)
}

# The tt functions of the tt() terms, one for each in their order: `tt`
# as fgweight() takes it, a function (for every term), a list of
# functions (one per term), or "log" for x * log(t).
tt_functions <- function(tt, n)
{
    log_tt <- function(x, t, ...) x * log(t)
    if (identical(tt, "log")) tt <- log_tt
    if (is.function(tt)) return(rep(list(tt), n))
    if (is.list(tt) && length(tt) == n && all(vapply(tt, function(f) is.function(f) || identical(f, "log"), NA)))
        return(lapply(tt, function(f) if (is.function(f)) f else log_tt))
    stop(call. = FALSE, sprintf("'tt' must be a function(x, t, ...), \"log\" (x * log(t)) or a list of %d such, one for each tt() term", n))
}

# The value of each time-varying term on rows (their covariate x and the
# time t at which the term is taken: the end of the row, on which the
# term is constant): tt(x, t) as a vector or a matrix with a row for
# each row, or for tstep() the matrix of x * (t > b), a column per break
# b, named "t>b".
term_values <- function(kind, f, breaks, x, t)
{
    if (kind == "tstep") {
        v <- outer(t, breaks, ">") * as.double(x)
        colnames(v) <- paste0("t>", as.character(breaks))
        return(v)
    }
    v <- f(x, t)
    if (NROW(v) != length(t) || !is.numeric(v))
        stop(call. = FALSE, "the tt function must return numbers, a value (or a row of a matrix) for each of its x")
    v
}

# The number of pieces each row (start, stop] is split into by the cuts
# strictly inside it (1 for a row whose times are missing), and the
# number of cuts at or before its start.
piece_counts <- function(start, stop, cuts)
{
    ok <- !is.na(start) & !is.na(stop)
    lo <- ifelse(ok, findInterval(start, cuts), 0L)
    hi <- ifelse(ok, findInterval(stop, cuts, left.open = TRUE), 0L)
    list(pieces = 1L + pmax(hi - lo, 0L), lo = lo)
}

# Splits rows (start, stop] at the cuts strictly inside them.  Returns
# list(row (the row each piece comes from), start, stop, last (the piece
# ends its row)); rows whose times are missing stay whole.
split_at <- function(start, stop, cuts)
{
    k <- piece_counts(start, stop, cuts)
    row <- rep.int(seq_along(start), k$pieces)
    q <- sequence(k$pieces) - 1L
    last <- q == k$pieces[row] - 1L
    cut_at <- k$lo[row] + q
    from <- start[row]
    from[q > 0L] <- cuts[cut_at[q > 0L]]
    to <- stop[row]
    to[!last] <- cuts[cut_at[!last] + 1L]
    list(row = row, start = from, stop = to, last = last)
}

# The times the rows are cut at: every break of the tstep() terms and,
# with a tt() term, every event time of the cause of interest.
cut_times <- function(tv, stop, event)
{
    cuts <- unlist(tv$breaks)
    if (any(tv$kind == "tt")) cuts <- c(cuts, stop[event & !is.na(stop)])
    sort(unique(cuts))
}

# Refuses a split that would not fit in memory (memory_limit(), the
# option ketumo.memory.limit): the pieces times the columns of the data
# and of the terms, in doubles, twice (the split data and the fit's
# model frame).
check_split_memory <- function(pieces, columns)
{
    need <- 2 * 8 * sum(as.double(pieces)) * (columns + 4)
    limit <- memory_limit()
    if (need > limit)
        stop(call. = FALSE, sprintf("the time-varying terms split the %d rows into %.0f rows (a row for each event time of the cause of interest at which a subject is at risk, for tt()), which need about %s of memory, more than the %s available (option ketumo.memory.limit): use tstep() for an effect that changes at a few times",
                                    length(pieces), sum(as.double(pieces)), format_bytes(need), format_bytes(limit)))
    invisible()
}

# A subject with a competing event stays in the later risk sets with the
# covariates of its last row (rows.R), so a time-varying term must not
# change after it; the engine holds no later values.  Refuses, naming the
# term, when one does for some subject: x the covariates (a list, one per
# term) of the subjects with a competing event, at the times `when`;
# event_times the event times of the cause of interest.  A tstep() term
# changes after time T where x != 0 and a break b has T <= b < the last
# event time; a tt() term is evaluated at every later event time, a block
# of subjects at a time (about `budget` values at once).
check_after_competing <- function(tv, fns, x, when, event_times, budget = 2^22)
{
    last <- max(event_times, -Inf)
    for (k in seq_along(tv$labels)) {
        xk <- x[[k]]
        changes <- if (tv$kind[k] == "tstep")
            any(vapply(tv$breaks[[k]], function(b) any(xk != 0 & when <= b & b < last, na.rm = TRUE), NA))
        else tt_changes(fns[[k]], xk, when, event_times, budget)
        if (changes)
            stop(call. = FALSE, sprintf("%s changes after a competing event: a subject with a competing event stays in the later risk sets with its covariates at that event, and a time-varying term would need its later values, which the fit cannot hold yet; time-varying terms are fitted only where no term changes after a competing event (the last change of a tstep() term before the first competing event, or data without competing events before the last event time)",
                                        tv$labels[k]))
    }
    invisible()
}

# Whether tt(x_j, t) differs from tt(x_j, when_j) at some event time t >
# when_j, for some subject j (check_after_competing()).
tt_changes <- function(f, x, when, event_times, budget)
{
    later <- length(event_times) - findInterval(when, event_times)
    blocks <- split(seq_along(when), cumsum(later + 1) %/% budget)
    for (b in blocks) {
        n_later <- later[b]
        j <- rep.int(b, n_later)
        if (!length(j)) next
        t <- event_times[length(event_times) - n_later[match(j, b)] + sequence(n_later)]
        at <- as.matrix(term_values("tt", f, NULL, x[b], when[b]))
        ahead <- as.matrix(term_values("tt", f, NULL, x[j], t))
        if (any(ahead != at[match(j, b), , drop = FALSE], na.rm = TRUE)) return(TRUE)
    }
    FALSE
}

# fgweight() with time-varying terms, from its call (evaluated in `env`)
# and the terms of its formula: the data split (split_time_varying()) and
# fitted as several rows per subject by fgweight() itself, whose fit
# then keeps the original call and, in `time_varying`, what predict()
# needs to evaluate the terms on new data and what model.frame() needs
# to split the data again.
fit_time_varying <- function(call, env, Terms)
{
    if (is.null(call$data))
        stop(call. = FALSE, "tt() and tstep() terms need the data in 'data'")
    tv <- time_varying_terms(Terms, environment(Terms))
    if (!any(tv$kind == "tt") && !is.null(call$tt))
        stop(call. = FALSE, "'tt' gives the functions of tt() terms, and the formula has none")
    fns <- if (any(tv$kind == "tt")) tt_functions(eval(call$tt, env), sum(tv$kind == "tt"))
    fns <- lapply(seq_along(tv$kind), function(k) if (tv$kind[k] == "tt") fns[[cumsum(tv$kind == "tt")[k]]])
    state <- list(terms = tv, functions = fns, Terms = Terms, call = call, env = env)
    split <- time_varying_data(state)
    inner <- call
    inner$formula <- split$formula
    inner$data <- quote(.tt_data)
    inner$subset <- inner$tt <- NULL
    inner$id <- quote(.tt_id)
    for (v in intersect(c("weights", "cluster"), names(call))) inner[[v]] <- as.name(paste0(".tt_", v))
    fit_env <- new.env(parent = env)
    fit_env$.tt_data <- split$data
    fit <- eval(inner, fit_env)
    state$split_terms <- terms.fgweight(fit)
    state$formula <- eval(call$formula, env)
    state$cuts <- split$cuts
    state$response_vars <- response_variables(Terms)
    fit$call <- call
    fit$time_varying <- state
    fit
}

# The data of a fit with time-varying terms (`state` as the fit keeps it
# in `time_varying`), split: the call's data and subset, the weights,
# clusters and id the call names as columns .tt_weights, .tt_cluster,
# .tt_id, then split_time_varying().
time_varying_data <- function(state)
{
    call <- state$call
    fenv <- environment(state$Terms)
    data <- eval(call$data, state$env)
    if (!is.null(call$subset)) {
        keep <- eval(call$subset, data, fenv)
        data <- data[!is.na(keep) & keep, , drop = FALSE]
    }
    for (v in intersect(c("weights", "cluster", "id"), names(call)))
        data[[paste0(".tt_", v)]] <- eval(call[[v]], data, fenv)
    split_time_varying(state$Terms, state$terms, state$functions, data, call, state$env)
}

# The split data of a fit with time-varying terms, again (for
# model.frame()).
split_again <- function(fit) time_varying_data(fit$time_varying)$data

# The data of a fit with time-varying terms split at cut_times(), with
# the columns .tt_start, .tt_stop, .tt_status (the response, the status
# of a split row's earlier pieces the censoring code), .tt_id (the
# subject: `id`, or the row) and a column for each term, named by its
# label; and the formula that fits them, the terms replaced by those
# columns.  Returns list(data, formula, cuts).
split_time_varying <- function(Terms, tv, fns, data, call, env)
{
    fenv <- environment(Terms)
    lhs <- as.list(attr(Terms, "variables")[[attr(Terms, "response") + 1L]])[-1L]
    if (!length(lhs) %in% 2:3 || !is.null(names(lhs)) && any(nzchar(names(lhs))))
        stop(call. = FALSE, "with tt() or tstep() terms the response must be Surv(time, status) or Surv(tstart, tstop, status), its arguments given by position")
    value <- function(e) eval(e, data, fenv)
    stop_time <- value(lhs[[length(lhs) - 1L]])
    start <- if (length(lhs) == 3L) value(lhs[[1L]]) else numeric(length(stop_time))
    status <- value(lhs[[length(lhs)]])
    cause <- if (is.null(call$cause)) 1 else eval(call$cause, env)
    cencode <- if (is.null(call$cencode)) 0 else eval(call$cencode, env)
    code <- function(s) ifelse(is.na(s), NA, ifelse(as.character(s) == as.character(cause), 1L,
                                                    ifelse(as.character(s) == as.character(cencode), 0L, 2L)))
    status_code <- code(status)
    event <- !is.na(status_code) & status_code == 1L
    cuts <- cut_times(tv, stop_time, event)
    x <- lapply(tv$x, value)
    competing <- !is.na(status_code) & status_code == 2L
    check_after_competing(tv, fns, lapply(x, `[`, competing), stop_time[competing], sort(unique(stop_time[event])))
    check_split_memory(piece_counts(start, stop_time, cuts)$pieces, ncol(data) + length(tv$labels))
    sp <- split_at(start, stop_time, cuts)
    out <- data[sp$row, , drop = FALSE]
    out$.tt_start <- sp$start
    out$.tt_stop <- sp$stop
    st <- status[sp$row]
    st[!sp$last] <- if (is.factor(st)) as.character(cencode) else cencode
    out$.tt_status <- st
    out$.tt_id <- if (is.null(data$.tt_id)) sp$row else data$.tt_id[sp$row]
    for (k in seq_along(tv$labels))
        out[[tv$labels[k]]] <- term_values(tv$kind[k], fns[[k]], tv$breaks[[k]], x[[k]][sp$row], sp$stop)
    rownames(out) <- NULL
    list(data = out, formula = split_formula(Terms, tv, fenv), cuts = cuts)
}

# The formula of the split data: Surv(.tt_start, .tt_stop, .tt_status)
# on the terms of the original, each time-varying term replaced by its
# column (named by the term's label), in `env`.
split_formula <- function(Terms, tv, env)
{
    labels <- attr(Terms, "term.labels")
    at <- match(tv$labels, labels)
    labels[at] <- paste0("`", tv$labels, "`")
    rhs <- paste(labels, collapse = " + ")
    if (!attr(Terms, "intercept")) rhs <- paste(rhs, "- 1")
    stats::as.formula(paste("Surv(.tt_start, .tt_stop, .tt_status) ~", rhs), env = env)
}

# New data for predict() of a fit with time-varying terms, as the paths
# it stands for split where the terms change (the fit's cut times) and
# the terms evaluated on every piece: each row of newdata a path from 0
# on (ids NULL: time-fixed covariates whose effects change), or the
# paths of newdata's rows named by ids, their intervals in the columns
# of the fit's response.  Returns list(newdata, ids) in the form
# path_prediction() takes for the fit of the split data.
time_varying_paths <- function(object, newdata, ids)
{
    if (!is.data.frame(newdata)) stop(call. = FALSE, "'newdata' must be a data frame")
    tv <- object$time_varying
    env <- environment(tv$Terms)
    if (is.null(ids)) {
        ids <- if (is.null(rownames(newdata))) seq_len(nrow(newdata)) else rownames(newdata)
        start <- numeric(nrow(newdata))
        stop_time <- rep(Inf, nrow(newdata))
    } else {
        if (length(ids) != nrow(newdata))
            stop(call. = FALSE, sprintf("'id' has %d values for the %d rows of 'newdata'", length(ids), nrow(newdata)))
        cols <- tv$response_vars
        times <- function(v) {
            if (is.na(v) || !is.numeric(newdata[[v]]) || anyNA(newdata[[v]]))
                stop(call. = FALSE, sprintf("a path in 'newdata' needs the column '%s' of the fit's response, numbers without NA", v))
            newdata[[v]]
        }
        stop_time <- times(cols[length(cols) - 1L])
        start <- if (length(cols) == 3L) times(cols[1L]) else path_starts(ids, stop_time)
    }
    sp <- split_at(start, stop_time, tv$cuts)
    out <- newdata[sp$row, , drop = FALSE]
    out$.tt_start <- sp$start
    out$.tt_stop <- sp$stop
    terms <- tv$terms
    for (k in seq_along(terms$labels)) {
        x <- eval(terms$x[[k]], newdata, env)
        out[[terms$labels[k]]] <- term_values(terms$kind[k], tv$functions[[k]], terms$breaks[[k]],
                                              x[sp$row], pmin(sp$stop, object$last_time))
    }
    list(newdata = out, ids = ids[sp$row])
}
