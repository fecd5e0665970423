# Several rows per subject (counting-process data): the rows that share a
# value of `id` are one subject's follow-up, split at the times its
# covariates change.  subject_rows() checks them, for cif() and
# fgweight(); subject_design() gives fgweight() the roles of the rows in
# the engine (engine.h, "Several rows per subject").

# Checks the rows of each subject (the rows with one value of `id`) and
# orders them: in the order of their entry times the rows must abut, each
# ending where the next begins; a gap or an overlap is refused, naming the
# subject, as are an event in a row other than the last and a value of
# `constant` that changes between the rows of a subject.
#  id        one value per row, not NA
#  entry     the rows' entry times (NULL: all 0), time their exit times
#  event     TRUE for a row whose status is not a censoring
#  label     the status of each row as the message names it
#  constant  named list of per-row vectors (NULL entries skipped) that a
#            subject holds on every row, named as the messages name them
# Returns list(ord, first, last): ord the rows by subject (in the order of
# their first appearance) and entry; first and last the rows (indices into
# the data) that begin and end each subject, in that order.
subject_rows <- function(id, entry, time, event, label, constant = list())
{
    if (anyNA(id))
        stop(call. = FALSE, sprintf("'id' is missing in row %d", which(is.na(id))[1L]))
    n <- length(id)
    if (is.null(entry)) entry <- numeric(n)
    ord <- order(match(id, unique(id)), entry)
    key <- id[ord]
    # same[r]: sorted rows r and r + 1 belong to one subject
    same <- key[-1L] == key[-n]
    after <- function(x) x[ord][-1L]
    before <- function(x) x[ord][-n]
    who <- function(r) format(key[r])
    r <- which(same & before(time) != after(entry))[1L]
    if (!is.na(r))
        stop(call. = FALSE, sprintf("the rows of subject %s (id) must abut, each ending where the next begins: %s",
                                    who(r),
                                    if (before(time)[r] < after(entry)[r])
                                        sprintf("they leave a gap from %s to %s", format(before(time)[r]), format(after(entry)[r]))
                                    else sprintf("they overlap, a row ending at %s after the next begins at %s",
                                                 format(before(time)[r]), format(after(entry)[r]))))
    r <- which(same & before(event))[1L]
    if (!is.na(r))
        stop(call. = FALSE, sprintf("subject %s (id) has an event (cause %s) in a row that another of its rows follows: a subject's status is that of its last row, the earlier rows must be censored",
                                    who(r), before(label)[r]))
    for (v in names(constant)) {
        x <- constant[[v]]
        if (is.null(x)) next
        r <- which(same & after(x) != before(x))[1L]
        if (!is.na(r))
            stop(call. = FALSE, sprintf("the %s of subject %s (id) changes between its rows (%s, then %s): a subject has one",
                                        v, who(r), format(before(x)[r]), format(after(x)[r])))
    }
    list(ord = ord, first = ord[c(TRUE, !same)], last = ord[c(!same, TRUE)])
}

# The rows of fgweight()'s data as the engine takes several rows per
# subject, from the checked rows of subject_rows(): the library's status
# codes with -1 on every row that another row of its subject follows (at
# risk only), `joined` TRUE on every row that follows another (its start
# is no entry), and the subjects' counts of events of interest, competing
# events and censorings (from their last rows).  The clusters of the
# variance are the subjects, or the caller's clusters, which must hold
# whole subjects (checked by subject_rows()).  Returns list(code, joined,
# counts, subjects (their number), several (some subject has more than
# one row), late (subjects entering after time 0), entry_first (their
# entry times)).
subject_design <- function(rows, code, entry)
{
    n <- length(code)
    last <- logical(n)
    last[rows$last] <- TRUE
    joined <- rep(TRUE, n)
    joined[rows$first] <- FALSE
    code[!last] <- -1L
    ends <- code[rows$last]
    first_entry <- if (is.null(entry)) numeric(length(rows$first)) else entry[rows$first]
    list(code = code, joined = joined, subjects = length(rows$last),
         several = length(rows$last) < n, entry_first = first_entry,
         counts = c(events = sum(ends == 1L), competing = sum(ends == 2L),
                    censored = sum(ends == 0L)))
}
