# From a model frame to the arrays the fitting engines take.
#
# The C library trusts its caller: it neither sorts nor checks its input,
# and it computes in single precision.  Everything it takes for granted is
# established here, with an R error for each way the data can fall short,
# before any compiled code runs.

# Rounds double values to the nearest single-precision float, as .C does
# when it hands an as.single() vector to compiled code.  Values beyond the
# float range become infinite.
as_float <- function(x)
{
    x <- as.double(x)
    if (!length(x)) return(x)
    readBin(writeBin(x, raw(), size = 4), "double", n = length(x), size = 4)
}

# Evaluation of the response.  In the formula, Surv(time, status) is
# evaluated by this function rather than by survival::Surv, because the
# status of a competing-risks model is a code with more than two values
# (survival::Surv accepts only 0/1 or a factor).  The result is a matrix of
# class "Surv" so that survival's row subsetting method keeps its
# attributes through subset and na.action; the type "fgweight" marks it.
fg_surv <- function(time, event, ...)
{
    if (missing(time) || missing(event))
        stop(call. = FALSE, "the response must be Surv(time, status)")
    if (length(list(...)))
        stop(call. = FALSE, "fgweight() takes right-censored data only: Surv(time, status)")
    if (!is.numeric(time) || is.factor(time))
        stop(call. = FALSE, "the times in Surv(time, status) must be numeric")
    if (length(time) != length(event))
        stop(call. = FALSE, "time and status in Surv(time, status) differ in length")
    levels <- NULL
    if (is.logical(event)) {
        code <- as.numeric(event)
    } else if (is.factor(event) || is.character(event)) {
        event <- as.factor(event)
        levels <- levels(event)
        code <- as.numeric(as.integer(event))
    } else if (is.numeric(event)) {
        code <- as.numeric(event)
    } else {
        stop(call. = FALSE, "the status in Surv(time, status) must be numeric, logical or a factor")
    }
    out <- cbind(time = as.numeric(time), status = code)
    attr(out, "type") <- "fgweight"
    if (!is.null(levels))
        attr(out, "inputAttributes") <- list(event = list(levels = levels))
    class(out) <- "Surv"
    out
}

# Time and status codes from the response column of the model frame.
# Accepts the result of fg_surv() and also a survival::Surv object made
# beforehand (right censored, or a multi-state factor response).
# Returns list(time, status, levels): status is numeric codes, or indices
# into levels when the status was a factor.
response_parts <- function(y)
{
    if (!inherits(y, "Surv"))
        stop(call. = FALSE, "the left-hand side of the formula must be Surv(time, status)")
    type <- attr(y, "type")
    m <- unclass(y)
    if (identical(type, "fgweight")) {
        levels <- attr(y, "inputAttributes")$event$levels
        return(list(time = m[, 1], status = m[, 2], levels = levels))
    }
    if (identical(type, "right"))
        return(list(time = m[, 1], status = m[, 2], levels = NULL))
    if (identical(type, "mright")) {
        # survival codes the first level as 0 (censored), level j+1 as j
        levels <- attr(y, "inputAttributes")$event$levels
        if (is.null(levels)) levels <- c("(censored)", attr(y, "states"))
        return(list(time = m[, 1], status = m[, 2] + 1, levels = levels))
    }
    stop(call. = FALSE, "fgweight() takes right-censored data only: Surv(time, status)")
}

# Maps the status to the library's codes: 1 the event of interest, 0
# censored, 2 every other (competing) event.  `cause` and `cencode` are
# values of the status, or level labels when the status is a factor.
map_status <- function(status, levels, cause, cencode)
{
    if (length(cause) != 1L || is.na(cause))
        stop(call. = FALSE, "'cause' must be a single value")
    if (length(cencode) != 1L || is.na(cencode))
        stop(call. = FALSE, "'cencode' must be a single value")
    if (is.null(levels)) {
        bad <- !is.finite(status) | status != round(status)
        if (any(bad))
            stop(call. = FALSE, sprintf("status value %s (row %d) is neither the cause, the censoring code nor another event code: codes must be whole numbers",
                         format(status[bad][1]), which(bad)[1]))
        cause <- suppressWarnings(as.numeric(cause))
        cencode <- suppressWarnings(as.numeric(cencode))
        if (is.na(cause) || is.na(cencode))
            stop(call. = FALSE, "with a numeric status, 'cause' and 'cencode' must be numbers")
        is_cause <- status == cause
        is_cens <- status == cencode
        label <- function(v) format(v)
    } else {
        cause <- as.character(cause)
        cencode <- as.character(cencode)
        if (!cause %in% levels)
            stop(call. = FALSE, sprintf("'cause' (%s) is not a level of the status factor (%s)",
                         cause, paste(levels, collapse = ", ")))
        if (!cencode %in% levels)
            stop(call. = FALSE, sprintf("'cencode' (%s) is not a level of the status factor (%s)",
                         cencode, paste(levels, collapse = ", ")))
        is_cause <- levels[status] == cause
        is_cens <- levels[status] == cencode
    }
    if (identical(cause, cencode))
        stop(call. = FALSE, "'cause' and 'cencode' must differ")
    code <- ifelse(is_cause, 1L, ifelse(is_cens, 0L, 2L))
    list(code = code, cause = cause, cencode = cencode)
}

# Stops with a clear message when a covariate matrix cannot be used:
# entries that are not finite or a constant column.  `single`: judged
# after rounding to single precision, as the reference engine sees them.
check_covariates <- function(X, what, single = TRUE)
{
    if (!ncol(X)) return(invisible())
    if (!is.numeric(X))
        stop(call. = FALSE, sprintf("the %s must be numeric", what))
    Xf <- if (single) matrix(as_float(X), nrow(X)) else X
    bad <- which(!is.finite(Xf), arr.ind = TRUE)
    if (nrow(bad))
        stop(call. = FALSE, sprintf("%s '%s' is not finite in row %d%s", what,
                     colnames(X)[bad[1, 2]], bad[1, 1],
                     if (is.finite(X[bad[1, 1], bad[1, 2]]))
                         " (beyond the single-precision range)" else ""))
    const <- apply(Xf, 2, function(x) all(x == x[1]))
    if (any(const))
        stop(call. = FALSE, sprintf("%s '%s' is constant: it cannot be estimated",
                     what, colnames(X)[which(const)[1]]))
    invisible()
}

# Peak memory of one fit, in bytes: the work matrices of the library (its
# n x n matrices and the n x ntime matrices of the variance routines, all
# single precision), the copies .C makes of every argument (a double
# vector in, a float copy, a double vector out: 20 bytes an element) and
# the copies in double precision that reading the influence matrices back
# and putting their rows in the caller's order take (about six).
fit_bytes <- function(n, ntime, nevtime, p, pc, nstrata, variance)
{
    n <- as.double(n)
    floats <- 3 * n * n + n * (p * p + 2 * pc + 3 * nstrata + pc * nstrata)
    if (pc > 0) floats <- floats + n * ntime
    if (variance) floats <- floats + n * ntime * (4 + 2 * pc)
    per_subject <- if (variance) n * (nevtime + p) else 0
    args <- n * (2 + p + pc) + per_subject + (if (variance) 3 * nevtime else 0)
    4 * floats + 20 * args + 48 * per_subject
}

# The memory a fit may use: getOption("ketumo.memory.limit") in bytes when
# set, else the memory the system reports as available; Inf if unknown.
memory_limit <- function()
{
    lim <- getOption("ketumo.memory.limit")
    if (!is.null(lim)) return(as.double(lim))
    info <- tryCatch(readLines("/proc/meminfo", warn = FALSE),
                     error = function(e) character())
    avail <- grep("^MemAvailable:", info, value = TRUE)
    if (length(avail) == 1L) {
        kb <- as.double(gsub("[^0-9]", "", avail))
        if (is.finite(kb)) return(kb * 1024)
    }
    Inf
}

format_bytes <- function(b)
{
    units <- c("bytes", "kB", "MB", "GB", "TB")
    i <- max(1L, min(length(units), floor(log(max(b, 1), 1024)) + 1L))
    sprintf("%.1f %s", b / 1024^(i - 1L), units[i])
}


# The number of subjects up to which engine = "auto" takes the reference
# engine.  An option so that the rule can be exercised on small data.
auto_threshold <- function()
{
    th <- getOption("ketumo.engine.threshold", 10000)
    if (!is.numeric(th) || length(th) != 1L || is.na(th))
        stop(call. = FALSE, "option ketumo.engine.threshold must be a number")
    th
}

# Chooses the engine.  "reference" and "scalable" are taken as asked;
# "auto" takes the reference engine up to auto_threshold() subjects, as
# long as its work matrices fit in the memory and its arrays can be
# indexed, and the scalable engine otherwise.  Returns the engine and a
# sentence saying why.
choose_engine <- function(engine, n, need, limit, indexable)
{
    if (engine != "auto")
        return(list(engine = engine, reason = sprintf("chosen by engine = \"%s\"", engine)))
    th <- auto_threshold()
    if (n > th)
        return(list(engine = "scalable",
                    reason = sprintf("chosen by engine = \"auto\": %d subjects, more than %s",
                                     n, format(th, scientific = FALSE))))
    if (!indexable)
        return(list(engine = "scalable",
                    reason = sprintf("chosen by engine = \"auto\": %d subjects are more than the reference engine's arrays can index", n)))
    if (need > limit)
        return(list(engine = "scalable",
                    reason = sprintf("chosen by engine = \"auto\": the reference engine would need about %s of memory, more than the %s available",
                                     format_bytes(need), format_bytes(limit))))
    list(engine = "reference",
         reason = sprintf("chosen by engine = \"auto\": %d subjects, at most %s",
                          n, format(th, scientific = FALSE)))
}

# Puts the data in the form the chosen engine takes, after the checks of
# the input that the engines do not make.
#
#  time, status, levels   from response_parts()
#  X                      regression design matrix, no intercept
#  Zc                     censoring design matrix (0 columns for Kaplan-Meier)
#  strata                 factor of censoring strata, or NULL
#  cause, cencode         the codes of the event of interest and of censoring
#  variance, cens.correction   what the caller asked for
#  engine                 "reference", "scalable" or "auto"
#
# The reference engine computes in single precision: its data are sorted
# by the times rounded to floats (its notion of equal times), and the
# times and covariates must be finite as floats.  The scalable engine
# takes the doubles as they are.  Only an explicit engine = "reference"
# is refused for want of memory; "auto" turns to the scalable engine.
#
# Returns a list: the model kind, the engine (and why it was chosen), the
# sorted data (time, code, X, Zc, strata codes 0 ... nstrata-1), `ord`
# (sorted position -> caller row), n, p, pc, nstrata, and the largest
# possible number of event times.
prepare_fit <- function(time, status, levels, X, Zc, strata, cause, cencode,
                        variance, cens.correction, engine = "reference")
{
    n <- length(time)
    if (n < 2L)
        stop(call. = FALSE, sprintf("fgweight() needs at least two subjects; the data have %d", n))
    bad <- which(!is.finite(time))
    if (length(bad))
        stop(call. = FALSE, sprintf("time in row %d is not finite (%s)", bad[1], format(time[bad[1]])))
    bad <- which(time < 0)
    if (length(bad))
        stop(call. = FALSE, sprintf("time in row %d is negative (%s)", bad[1], format(time[bad[1]])))
    tf <- as_float(time)
    codes <- map_status(status, levels, cause, cencode)
    code <- codes$code
    if (!any(code == 1L))
        stop(call. = FALSE, sprintf("no event of the cause of interest (%s) in the data", format(codes$cause)))
    if (ncol(X) < 1L)
        stop(call. = FALSE, "the model needs at least one covariate")

    nstrata <- 0L
    scode <- NULL
    if (!is.null(strata)) {
        strata <- droplevels(as.factor(strata))
        nstrata <- nlevels(strata)
        if (nstrata < 2L)
            stop(call. = FALSE, sprintf("the censoring strata have %d level%s in the data; a stratified censoring model needs at least two",
                         nstrata, if (nstrata == 1L) "" else "s"))
        scode <- as.integer(strata) - 1L
    }

    # the reference engine's needs, measured on its float times
    ntime <- length(unique(tf))
    nevtime <- max(1L, length(unique(tf[code == 1L])))
    p <- ncol(X)
    pc <- ncol(Zc)
    indexable <- as.double(n) * (if (variance) max(nevtime, p) else p) < 2^31 - 1
    need <- fit_bytes(n, ntime, nevtime, p, pc, max(1L, nstrata), variance)
    limit <- if (engine == "scalable") Inf else memory_limit()
    chosen <- choose_engine(engine, n, need, limit, indexable)
    single <- chosen$engine == "reference"

    if (single) {
        bad <- which(!is.finite(tf))
        if (length(bad))
            stop(call. = FALSE, sprintf("time in row %d (%s) is beyond the single-precision range",
                         bad[1], format(time[bad[1]])))
    }
    check_covariates(X, "covariate", single)
    check_covariates(Zc, "censoring covariate", single)
    if (pc > 0L && !any(code == 0L))
        stop(call. = FALSE, "no censored subject: the censoring model cannot be fitted")
    if (engine == "reference") {
        if (!indexable)
            stop(call. = FALSE, sprintf("%d subjects are more than the library's arrays can index", n))
        if (need > limit)
            stop(call. = FALSE, sprintf("fitting %d subjects needs about %s of memory, more than the %s available (option ketumo.memory.limit)",
                         n, format_bytes(need), format_bytes(limit)))
    }

    # Sort by time (as floats for the reference engine).  Ties are broken
    # by the status and then by the covariates, so that the result does
    # not depend on the order of the caller's rows.
    st <- if (single) tf else as.double(time)
    keys <- c(list(st, code), lapply(seq_len(ncol(X)), function(a) X[, a]),
              lapply(seq_len(ncol(Zc)), function(a) Zc[, a]),
              if (!is.null(scode)) list(scode))
    ord <- do.call(order, c(keys, list(method = "radix")))

    kind <- if (pc == 0L) {
        if (nstrata == 0L) "km" else "km_strata"
    } else {
        if (nstrata == 0L) "cox" else "cox_strata"
    }
    list(kind = kind, engine = chosen$engine, engine_reason = chosen$reason,
         time = st[ord], code = code[ord],
         X = X[ord, , drop = FALSE], Zc = Zc[ord, , drop = FALSE],
         strata = if (is.null(scode)) NULL else scode[ord],
         ord = ord, n = n, p = p, pc = pc, nstrata = nstrata,
         nevtime_max = nevtime, variance = isTRUE(variance),
         cens.correction = isTRUE(cens.correction),
         cause = codes$cause, cencode = codes$cencode,
         counts = c(events = sum(code == 1L), competing = sum(code == 2L),
                    censored = sum(code == 0L)))
}
