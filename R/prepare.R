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

# Evaluation of the response.  In the formula, Surv(time, status) and
# Surv(entry, exit, status) are evaluated by this function rather than by
# survival::Surv, because the status of a competing-risks model is a code
# with more than two values (survival::Surv accepts only 0/1 or a factor).
# The result is a matrix of class "Surv" (columns time, status; or entry,
# time, status for delayed entry) so that survival's row subsetting method
# keeps its attributes through subset and na.action; the type "fgweight"
# marks it.
fg_surv <- function(time, event, ...)
{
    if (missing(time) || missing(event))
        stop(call. = FALSE, "the response must be Surv(time, status)")
    extra <- list(...)
    entry <- NULL
    if (length(extra) == 1L && is.null(names(extra))) {
        entry <- time
        time <- event
        event <- extra[[1L]]
        form <- "Surv(entry, exit, status)"
        if (!is.numeric(entry) || is.factor(entry) || !is.numeric(time) || is.factor(time))
            stop(call. = FALSE, "the entry and exit times in Surv(entry, exit, status) must be numeric")
        if (length(entry) != length(time) || length(time) != length(event))
            stop(call. = FALSE, "entry, exit and status in Surv(entry, exit, status) differ in length")
    } else if (length(extra)) {
        stop(call. = FALSE, surv_forms)
    } else {
        form <- "Surv(time, status)"
        if (!is.numeric(time) || is.factor(time))
            stop(call. = FALSE, "the times in Surv(time, status) must be numeric")
        if (length(time) != length(event))
            stop(call. = FALSE, "time and status in Surv(time, status) differ in length")
    }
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
        stop(call. = FALSE, sprintf("the status in %s must be numeric, logical or a factor", form))
    }
    out <- cbind(time = as.numeric(time), status = code)
    if (!is.null(entry)) out <- cbind(entry = as.numeric(entry), out)
    attr(out, "type") <- "fgweight"
    if (!is.null(levels))
        attr(out, "inputAttributes") <- list(event = list(levels = levels))
    class(out) <- "Surv"
    out
}

# The responses fgweight() takes, for the message that refuses the others.
surv_forms <- "fgweight() takes right-censored data, Surv(time, status), or right-censored data with delayed entry, Surv(entry, exit, status)"

# Time and status codes from the response column of the model frame.
# Accepts the result of fg_surv() and a multi-state survival::Surv object
# made beforehand (a factor status, which survival keeps whole).  A
# right-censored survival::Surv object is refused: survival::Surv() has
# already recoded its status (1/2 to 0/1, and codes it does not take to
# NA), so its competing events cannot be told from censorings or events
# of interest.  Called on the model frame before na.action as well, so
# that the rows a recoding made missing are not dropped unseen.
# `entry`: whether the caller takes delayed entry; without it the
# three-argument form is refused.
# Returns list(time, status, levels, entry): status is numeric codes, or
# indices into levels when the status was a factor; entry is NULL without
# delayed entry.
response_parts <- function(y, entry = FALSE)
{
    if (!inherits(y, "Surv"))
        stop(call. = FALSE, "the left-hand side of the formula must be Surv(time, status)")
    type <- attr(y, "type")
    # a column without the names of the rows (which model.response()
    # gives) and without a copy of the whole response
    m <- function(j) .Call("ketumo_matrix_column", y, j, PACKAGE = "ketumo")
    if (identical(type, "fgweight")) {
        levels <- attr(y, "inputAttributes")$event$levels
        k <- ncol(y)
        if (k == 3L && !entry)
            stop(call. = FALSE, "cif() takes right-censored data only: Surv(time, status) (delayed entry is not supported by its estimates and Gray's test)")
        return(list(time = m(k - 1L), status = m(k), levels = levels,
                    entry = if (k == 3L) m(1L)))
    }
    if (identical(type, "right")) {
        lost <- sum(is.na(m(2L)) & !is.na(m(1L)))
        stop(call. = FALSE, sprintf("the response is a survival::Surv() object made beforehand%s; write Surv(time, status) inside the formula, with the raw status codes",
                                    if (lost) sprintf(", whose status is NA for %d subject%s with a time: survival::Surv() keeps only the codes 0/1 (or 1/2, which it makes 0/1) and turns the others into NA, so those subjects would be dropped and the remaining codes misread",
                                                      lost, if (lost == 1L) "" else "s")
                                    else ": survival::Surv() makes a 1/2 status 0/1, so its codes cannot be told apart as censorings, events of interest and competing events"))
    }
    if (identical(type, "mright")) {
        # survival codes the first level as 0 (censored), level j+1 as j
        levels <- attr(y, "inputAttributes")$event$levels
        if (is.null(levels)) levels <- c("(censored)", attr(y, "states"))
        return(list(time = m(1L), status = m(2L) + 1, levels = levels))
    }
    stop(call. = FALSE, if (entry) surv_forms
                        else "cif() takes right-censored data only: Surv(time, status)")
}

# Maps the status to the library's codes: 1 the event of interest, 0
# censored, 2 every other (competing) event.  `cause` and `cencode` are
# values of the status, or level labels when the status is a factor.
# The distinct values (or the levels) are checked and coded, each once.
# Returns list(code, cause, cencode, counts): counts the subjects with
# each code (events, competing, censored).
map_status <- function(status, levels, cause, cencode)
{
    if (length(cause) != 1L || is.na(cause))
        stop(call. = FALSE, "'cause' must be a single value")
    if (length(cencode) != 1L || is.na(cencode))
        stop(call. = FALSE, "'cencode' must be a single value")
    if (is.null(levels)) {
        # unique(status) and match(status, unique(status)), in one pass
        seen <- .Call("ketumo_status_index", as.double(status), PACKAGE = "ketumo")
        values <- seen$values
        bad <- !is.finite(values) | values != round(values)
        if (any(bad)) {
            row <- min(match(values[bad], status))
            stop(call. = FALSE, sprintf("status value %s (row %d) is neither the cause, the censoring code nor another event code: codes must be whole numbers",
                         format(status[row]), row))
        }
        cause <- suppressWarnings(as.numeric(cause))
        cencode <- suppressWarnings(as.numeric(cencode))
        if (is.na(cause) || is.na(cencode))
            stop(call. = FALSE, "with a numeric status, 'cause' and 'cencode' must be numbers")
        index <- seen$index
    } else {
        cause <- as.character(cause)
        cencode <- as.character(cencode)
        if (!cause %in% levels)
            stop(call. = FALSE, sprintf("'cause' (%s) is not a level of the status factor (%s)",
                         cause, paste(levels, collapse = ", ")))
        if (!cencode %in% levels)
            stop(call. = FALSE, sprintf("'cencode' (%s) is not a level of the status factor (%s)",
                         cencode, paste(levels, collapse = ", ")))
        values <- levels
        index <- status
    }
    if (identical(cause, cencode))
        stop(call. = FALSE, "'cause' and 'cencode' must differ")
    value_code <- c(1L, 0L, 2L)[match(values, c(cause, cencode), nomatch = 3L)]
    code <- value_code[index]
    held <- tabulate(index, length(values))
    warn_competing_codes(values, value_code, held, cause, cencode)
    list(code = code, cause = cause, cencode = cencode,
         counts = c(events = sum(held[value_code == 1L]), competing = sum(held[value_code == 2L]),
                    censored = sum(held[value_code == 0L])))
}

# Every status value other than the cause and the censoring code is a
# competing event (code 2).  Two ways that can misread the data get a
# warning naming the values and their counts: a censoring code that no
# subject has (the censorings are then likely coded otherwise), and
# negative values (which some software uses for "at risk only").
#  values  the distinct status values (the levels for a factor status);
#  value_code  their codes from map_status; counts  the subjects with
#  each value
warn_competing_codes <- function(values, value_code, counts, cause, cencode)
{
    held <- counts > 0L
    other <- held & value_code == 2L
    if (!any(other)) return(invisible())
    listed <- function(which) {
        o <- order(values[which])
        sprintf("status code%s %s %s treated as %s", if (sum(which) > 1L) "s" else "",
                paste(sprintf("%s (n = %d)", values[which][o], counts[which][o]), collapse = ", "),
                if (sum(which) > 1L) "are" else "is",
                if (sum(which) > 1L) "competing events" else "a competing event")
    }
    if (!any(held & value_code == 0L))
        warning(call. = FALSE, sprintf("no subject has the censoring code %s; %s",
                                       format(cencode), listed(other)))
    else if (is.numeric(values) && any(other & values < 0))
        warning(call. = FALSE, sprintf("negative %s, as is every code other than the cause (%s) and the censoring code (%s)",
                                       listed(other & values < 0), format(cause), format(cencode)))
    invisible()
}

# Whether every value of x is finite, without a logical vector as long as
# x or a copy of it (range() makes one) (for the checks of data at every
# size).
all_finite <- function(x)
    !length(x) || !anyNA(x) && is.finite(min(x)) && is.finite(max(x))

# Stops with a clear message when a covariate matrix cannot be used:
# entries that are not finite or a constant column.  `single`: judged
# after rounding to single precision, as the reference engine sees them.
# `lead`: the leading columns that are not covariates (an intercept).
check_covariates <- function(X, what, single = TRUE, lead = 0L)
{
    if (design_width(X) == lead) return(invisible())
    if (!is.list(X) && !is.numeric(X))
        stop(call. = FALSE, sprintf("the %s must be numeric", what))
    Xf <- if (single) matrix(as_float(X), nrow(X)) else X
    if (!is.list(Xf) && !is.double(Xf)) storage.mode(Xf) <- "double"
    # the smallest and largest value of each column (NaN for one with NA)
    range <- .Call("ketumo_column_ranges", Xf, PACKAGE = "ketumo")
    bad <- which(!is.finite(range[1L, ]) | !is.finite(range[2L, ]))
    if (length(bad)) {
        row <- which(!is.finite(design_column(Xf, bad[1L])))[1L]
        stop(call. = FALSE, sprintf("%s '%s' is not finite in row %d%s", what,
                     design_names(X)[bad[1L]], row,
                     if (is.finite(design_column(X, bad[1L])[row]))
                         " (beyond the single-precision range)" else ""))
    }
    const <- range[1L, ] == range[2L, ] & seq_len(design_width(X)) > lead
    if (any(const))
        ketumo_stop("ketumo_constant", sprintf("%s '%s' is constant: it cannot be estimated",
                     what, design_names(X)[which(const)[1]]))
    invisible()
}

# Peak memory of one fit, in bytes: the work matrices of the library (its
# n x n matrices and the n x ntime matrices of the variance routines, all
# single precision), the table of minors of its determinants (5 bytes for
# each of the 2^k column sets of the larger of the two models), the copies
# .C makes of every argument (a double vector in, a float copy, a double
# vector out: 20 bytes an element) and the copies in double precision that
# reading the influence matrices back and putting their rows in the
# caller's order take (about six).
fit_bytes <- function(n, ntime, nevtime, p, pc, nstrata, variance)
{
    n <- as.double(n)
    floats <- 3 * n * n + n * (p * p + 2 * pc + 3 * nstrata + pc * nstrata)
    if (pc > 0) floats <- floats + n * ntime
    if (variance) floats <- floats + n * ntime * (4 + 2 * pc)
    per_subject <- if (variance) n * (nevtime + p) else 0
    args <- n * (2 + p + pc) + per_subject + (if (variance) 3 * nevtime else 0)
    4 * floats + 5 * 2^max(p, pc) + 20 * args + 48 * per_subject
}

# The reference engine's determinants are cofactor expansions that keep
# the minor of every set of columns, so their time and table double (and
# more) with every covariate: at n = 500 a fit with 20 covariates takes
# about 1 s, 21 about 3 s, 22 about 7 s, 24 about 35 s, and 30 over six
# minutes and 5 GB.  The largest number of covariates, in the regression
# or in the censoring model, that it is given.
reference_max_covariates <- 21L

# Refuses, before any work, a model whose determinants the reference
# engine could not expand in a few seconds.
check_reference_order <- function(p, pc)
{
    k <- max(p, pc)
    if (k <= reference_max_covariates) return(invisible())
    stop(call. = FALSE, sprintf("the reference engine takes at most %d covariates in each model, and the %s has %d: its determinants by cofactor expansion keep a table of 2^%d minors (%s) and take time that more than doubles with every covariate; use engine = \"scalable\"",
                                reference_max_covariates,
                                if (p >= pc) "model" else "censoring model", k, k,
                                format_bytes(5 * 2^k)))
}

# The package's options, each checked where it is read, so that a value
# of the wrong kind is an error saying what the option takes rather than
# a silent misreading:
#   ketumo.memory.limit  the bytes a reference fit may use (unset: the
#                        memory the system reports as available)
#   ketumo.band.budget   the most hazard-influence entries plot() forms
#                        for its bands (default 2^26)
# Returns the value as a double, or NULL for an unset option without a
# default.
ketumo_option <- function(name)
{
    what <- switch(name,
                   ketumo.memory.limit = "a positive number of bytes",
                   ketumo.band.budget = "a positive number of entries",
                   stop("unknown option ", name))
    value <- getOption(name, if (name == "ketumo.band.budget") 2^26)
    if (is.null(value)) return(NULL)
    if (!is.numeric(value) || length(value) != 1L || is.na(value) || value <= 0)
        stop(call. = FALSE, sprintf("option %s must be %s, not %s", name, what,
                                    paste(deparse(value, nlines = 1L), collapse = "")))
    as.double(value)
}

# The memory a fit may use: option ketumo.memory.limit in bytes when
# set, else the memory the system reports as available; Inf if unknown.
memory_limit <- function()
{
    lim <- ketumo_option("ketumo.memory.limit")
    if (!is.null(lim)) return(lim)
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


# Codes the censoring strata 0 ... nstrata-1 (NULL when unstratified) and
# warns when they are too small for the stratified model to estimate
# anything.  `code`: the library's status codes.
strata_codes <- function(strata, code)
{
    if (is.null(strata)) return(NULL)
    strata <- droplevels(as.factor(strata))
    nstrata <- nlevels(strata)
    if (nstrata < 2L)
        stop(call. = FALSE, sprintf("the censoring strata have %d level%s in the data; a stratified censoring model needs at least two",
                     nstrata, if (nstrata == 1L) "" else "s"))
    if (nstrata == length(code))
        warning(call. = FALSE, sprintf("every one of the %d censoring strata holds a single subject: the stratified censoring model has nothing to estimate within a stratum",
                                       nstrata))
    else if (!any(code == 0L))
        warning(call. = FALSE, "no censoring stratum has a censored subject: the stratified censoring survival is 1 throughout, as without strata")
    as.integer(strata) - 1L
}

# The checks that only the reference engine needs, made before it runs:
# the float range of the times, the indexing of its arrays and its
# memory; and a warning when rounding to floats makes distinct times
# equal.
#  time, tf    the times as given and rounded to single precision
#  code        the library's status codes
check_reference <- function(time, tf, code, p, pc, nstrata, variance)
{
    n <- length(time)
    bad <- which(!is.finite(tf))
    if (length(bad))
        stop(call. = FALSE, sprintf("time in row %d (%s) is beyond the single-precision range",
                     bad[1], format(time[bad[1]])))
    ntime <- length(unique(tf))
    nevtime <- max(1L, length(unique(tf[code == 1L])))
    if (as.double(n) * (if (variance) max(nevtime, p) else p) >= 2^31 - 1)
        stop(call. = FALSE, sprintf("%d subjects are more than the library's arrays can index", n))
    need <- fit_bytes(n, ntime, nevtime, p, pc, max(1L, nstrata), variance)
    limit <- memory_limit()
    if (need > limit)
        stop(call. = FALSE, sprintf("fitting %d subjects needs about %s of memory, more than the %s available (option ketumo.memory.limit)",
                     n, format_bytes(need), format_bytes(limit)))
    merged <- length(unique(time)) - ntime
    if (merged > 0L)
        warning(call. = FALSE, sprintf("rounding to single precision merges %d distinct time%s with others: the reference engine sees %d distinct times where the data have %d; engine = \"scalable\" keeps them apart",
                                       merged, if (merged == 1L) "" else "s", ntime, ntime + merged))
    invisible()
}

# Case weights must be numbers, finite and not negative, and not all
# zero (a zero weight takes a subject out of every sum); frequencies
# (frequency TRUE) must be whole numbers, each the count of the subjects
# its row stands for.  NA weights have been left to na.action; those it
# kept are refused as not finite.
check_weights <- function(w, n, frequency = FALSE)
{
    if (is.null(w)) return(invisible())
    if (!is.numeric(w) || is.factor(w) || !is.null(dim(w)) && NCOL(w) != 1L)
        stop(call. = FALSE, "'weights' must be a numeric vector")
    if (length(w) != n)
        stop(call. = FALSE, sprintf("'weights' has %d values for %d subjects", length(w), n))
    bad <- which(!is.finite(w))
    if (length(bad))
        stop(call. = FALSE, sprintf("'weights' is not finite in row %d (%s)", bad[1], format(w[bad[1]])))
    bad <- which(w < 0)
    if (length(bad))
        stop(call. = FALSE, sprintf("'weights' is negative in row %d (%s)", bad[1], format(w[bad[1]])))
    if (all(w == 0))
        stop(call. = FALSE, "every case weight is zero: there is nothing to fit")
    bad <- if (frequency) which(w != round(w))
    if (length(bad))
        stop(call. = FALSE, sprintf("with weights.type = \"frequency\" each weight is the number of subjects its row stands for, a whole number; %d weight%s %s not (the first is row %d: %s)",
                                    length(bad), if (length(bad) == 1L) "" else "s",
                                    if (length(bad) == 1L) "is" else "are", bad[1],
                                    format(w[bad[1]], digits = 15)))
    invisible()
}

# Each subject is at risk on (entry, exit]: the entry time must be finite
# and before the exit time.  The count of the rows that are not is given
# with the first of them.
check_entry <- function(entry, time)
{
    if (is.null(entry)) return(invisible())
    bad <- if (!all_finite(entry)) which(!is.finite(entry))
    if (length(bad))
        stop(call. = FALSE, sprintf("entry time in row %d is not finite (%s)", bad[1], format(entry[bad[1]])))
    bad <- which(entry >= time)
    if (length(bad))
        stop(call. = FALSE, sprintf("the entry time is not before the exit time in %d row%s (the first is row %d: entry %s, exit %s); a subject is at risk on (entry, exit]",
                                    length(bad), if (length(bad) == 1L) "" else "s", bad[1],
                                    format(entry[bad[1]]), format(time[bad[1]])))
    invisible()
}

# v[ord] (NULL stays NULL), a plain double or integer vector gathered in
# C on several threads.
sorted_values <- function(v, ord)
{
    if ((is.double(v) || is.integer(v)) && is.null(attributes(v)))
        .Call("ketumo_gather", v, ord, PACKAGE = "ketumo")
    else v[ord]
}

# The clusters as a numeric sort key (NULL stays NULL): factors by their
# codes, character values by their rank in the C locale, as
# order(method = "radix") sorts them.
cluster_key <- function(cluster)
{
    if (is.factor(cluster)) return(as.integer(cluster))
    if (is.character(cluster)) return(match(cluster, sort(unique(cluster), method = "radix")))
    cluster
}

# The clusters of the rows ord numbered 1, 2, ... in the order of their
# first rows (NULL stays NULL), from their sort keys (cluster_key()): the
# codes the engine and the cluster sums take.
cluster_numbers <- function(key, ord)
    if (!is.null(key)) .Call("ketumo_cluster_numbers", key, ord, PACKAGE = "ketumo")

# The entry times the engine needs: none when every subject enters before
# the earliest exit, for then every risk set, the censoring model and the
# entry distribution at every exit time (1) are those of the data without
# delayed entry, which the engine then fits as such, to the bit.
entry_in_effect <- function(entry, time)
{
    if (is.null(entry) || max(entry) < min(time)) NULL else entry
}

# A design X is a numeric matrix or its columns, a named list of numeric
# vectors of one length (design_matrix()): its number of columns, their
# names, column a, their means (as colMeans() computes them) and the
# matrix they bind into.
design_width <- function(X) if (is.list(X)) length(X) else ncol(X)
design_names <- function(X) if (is.list(X)) names(X) else colnames(X)
design_column <- function(X, a) if (is.list(X)) X[[a]] else X[, a]
column_means <- function(X)
    if (is.list(X)) vapply(X, function(v) .colMeans(v, length(v), 1L), 0) else colMeans(X)
column_matrix <- function(X)
{
    M <- unlist(X, use.names = FALSE)
    if (!is.double(M)) storage.mode(M) <- "double"
    dim(M) <- c(length(X[[1L]]), length(X))
    dimnames(M) <- list(NULL, names(X))
    M
}

# The number of leading columns of a design that are its intercept: 1
# when it has one (model.matrix() puts it first), else 0.
intercept_columns <- function(M)
{
    at <- which(design_names(M) == "(Intercept)")
    if (length(at) && !identical(at, 1L)) stop("the intercept is not the first column of the model matrix")
    length(at)
}

# Puts the data in the form the chosen engine takes, after the checks of
# the input that the engines do not make.
#
#  time, status, levels   from response_parts()
#  X                      regression design matrix, or its columns as a
#                         named list (design_matrix()); an intercept, its
#                         first column as model.matrix() gives it, is left out
#  Zc                     censoring design matrix (0 columns for Kaplan-Meier)
#  strata                 factor of censoring strata, or NULL
#  cause, cencode         the codes of the event of interest and of censoring
#  variance, cens.correction   what the caller asked for
#  engine                 "scalable" or "reference"
#  weights, entry         case weights and entry times, or NULL
#  cluster                the cluster of each subject, or NULL
#  frequency              TRUE: the weights are frequencies (whole numbers)
#  cens.ties              "right" or "left" (ties_choice()), kept as given
#  id                     the subject of each row, or NULL for a row per
#                         subject: several rows per subject (rows.R)
#  rstrata                factor of regression strata (regression_strata()),
#                         or NULL: sorted as codes 0 ... levels - 1
#
# The reference engine computes in single precision: its data are sorted
# by the times rounded to floats (its notion of equal times), and the
# times and covariates must be finite as floats.  The scalable engine
# takes the doubles as they are.
#
# Returns a list: the model kind, the engine, the sorted data (time, code,
# X, Zc, strata codes 0 ... nstrata-1, weights, entry, the clusters as
# numbers (cluster_numbers())), `ord` (sorted position -> caller row), the
# weights, clusters and entry times as given (`given`, in the caller's
# order), n, p, pc, nstrata, frequency and the standard deviations of
# the columns of X and Zc (`spread`, `spread_c`), after the checks of the
# sorted design (check_sorted_design()).
prepare_fit <- function(time, status, levels, X, Zc, strata, cause, cencode,
                        variance, cens.correction, engine = "scalable",
                        weights = NULL, entry = NULL, cluster = NULL, frequency = FALSE,
                        cens.ties = "right", id = NULL, rstrata = NULL)
{
    n <- length(time)
    if (n < 2L)
        stop(call. = FALSE, sprintf("fgweight() needs at least two subjects; the data have %d", n))
    bad <- if (!all_finite(time)) which(!is.finite(time))
    if (length(bad))
        stop(call. = FALSE, sprintf("time in row %d is not finite (%s)", bad[1], format(time[bad[1]])))
    bad <- if (min(time) < 0) which(time < 0)
    if (length(bad))
        stop(call. = FALSE, sprintf("time in row %d is negative (%s)", bad[1], format(time[bad[1]])))
    check_entry(entry, time)
    check_weights(weights, n, frequency)
    bad <- which(is.na(cluster))
    if (length(bad))
        stop(call. = FALSE, sprintf("the cluster is missing (NA) in row %d", bad[1]))
    codes <- map_status(status, levels, cause, cencode)
    if (is.null(entry) && !is.null(id) && anyDuplicated(id))
        stop(call. = FALSE, "several rows per subject (id) need the counting-process form Surv(tstart, tstop, status): each row covers (tstart, tstop] of its subject's follow-up")
    rows <- if (!is.null(id))
        subject_design(subject_rows(id, entry, time, codes$code != 0L,
                                    if (is.null(levels)) format(status) else levels[status],
                                    list(`case weight` = weights, `censoring stratum` = strata,
                                         cluster = cluster, `regression stratum` = rstrata)),
                       codes$code, entry)
    if (!is.null(rows)) {
        if (rows$subjects < 2L)
            stop(call. = FALSE, sprintf("fgweight() needs at least two subjects; the data have %d (id), in %d rows",
                                        rows$subjects, n))
        codes[c("code", "counts")] <- rows[c("code", "counts")]
    }
    code <- codes$code
    if (!codes$counts[["events"]])
        stop(call. = FALSE, sprintf("no event of the cause of interest (%s) in the data", format(codes$cause)))
    if (!is.null(weights) && !any(code == 1L & weights > 0))
        stop(call. = FALSE, sprintf("every event of the cause of interest (%s) has weight zero", format(codes$cause)))
    single <- engine == "reference"
    if (is.list(X) && single) X <- column_matrix(X)
    if (!is.list(X) && !is.double(X)) storage.mode(X) <- "double"
    lead <- intercept_columns(X)
    p <- design_width(X) - lead
    pc <- ncol(Zc)
    if (p < 1L)
        stop(call. = FALSE, "the model needs at least one covariate")
    if (single) check_reference_order(p, pc)
    check_covariates(X, "covariate", single, lead)
    check_covariates(Zc, "censoring covariate", single)
    if (pc > 0L && !codes$counts[["censored"]])
        stop(call. = FALSE, "no censored subject: the censoring model cannot be fitted")
    scode <- strata_codes(strata, code)
    nstrata <- if (is.null(scode)) 0L else max(scode) + 1L

    st <- if (single) as_float(time) else as.double(time)
    if (single) check_reference(time, st, code, p, pc, nstrata, variance)
    # Ties are broken by the status, the covariates and then the rest of
    # what tells subjects apart, so that the result does not depend on
    # the order of the caller's rows.
    # the variance sums the rows' influence within each subject, or
    # within the caller's clusters, which hold whole subjects
    ckey <- cluster_key(if (is.null(cluster) && isTRUE(rows$several)) id else cluster)
    keys <- c(list(st, code), if (is.list(X)) X else list(X),
              list(Zc, scode, weights, entry, ckey,
                   if (!is.null(rstrata)) as.integer(rstrata) - 1L))
    ord <- .Call("ketumo_order_rows", keys[!vapply(keys, is.null, NA)], n, engine_threads(),
                 PACKAGE = "ketumo")

    kind <- if (pc == 0L) {
        if (nstrata == 0L) "km" else "km_strata"
    } else {
        if (nstrata == 0L) "cox" else "cox_strata"
    }
    out <- list(kind = kind, engine = engine,
                time = sorted_values(st, ord), code = sorted_values(code, ord),
                X = .Call("ketumo_sorted_rows", X, ord, lead, PACKAGE = "ketumo"),
                Zc = Zc[ord, , drop = FALSE],
                strata = if (is.null(scode)) NULL else sorted_values(scode, ord),
                rstrata = if (!is.null(rstrata)) sorted_values(as.integer(rstrata) - 1L, ord),
                weights = sorted_values(weights, ord),
                entry = joined_entry(sorted_values(entry, ord), rows, ord),
                cluster = cluster_numbers(ckey, ord), rows = rows,
                given = list(weights = weights, cluster = cluster, entry = entry, id = id),
                ord = ord, n = n, p = p, pc = pc, nstrata = nstrata,
                frequency = isTRUE(frequency), cens.ties = cens.ties,
                variance = isTRUE(variance),
                cens.correction = isTRUE(cens.correction),
                cause = codes$cause, cencode = codes$cencode,
                counts = codes$counts)
    check_sorted_design(out)
}

# The checks of the sorted data that name what they find
# (design_checks.R), for prepare_fit(): aliased columns, too few clusters
# and several rows per subject.  Returns the prepared data with the
# standard deviations of the columns of X and Zc (spread, spread_c).
check_sorted_design <- function(prepared)
{
    w <- if (!is.null(prepared$weights)) as.double(prepared$weights)
    double_columns <- function(M) { storage.mode(M) <- "double"; M }
    prepared$spread <- check_aliasing(prepared$X, w, "regression")
    prepared$spread_c <- check_aliasing(double_columns(prepared$Zc), w, "censoring model")
    if (!is.null(prepared$given$cluster))
        check_clusters(prepared$cluster, w, prepared$p, prepared$variance)
    if (is.null(prepared$rows))
        check_several_rows(prepared$time, prepared$code, prepared$entry, prepared$cluster,
                           prepared$ord, prepared$cencode)
    prepared
}

# The sorted entry times of several rows per subject, with the attribute
# "joined" that marks, in the sorted order, the rows that follow another
# of their subject (the engine's Data::joined); as they are without
# several rows.
joined_entry <- function(entry, rows, ord)
{
    if (is.null(entry) || !isTRUE(rows$several)) return(entry)
    attr(entry, "joined") <- rows$joined[ord]
    entry
}
