# The subjects of cif(): the rows of the model frame, or, with `id`, the
# rows of each subject joined into one.

# The subjects' entry times (NULL for Surv(time, status)), exit times,
# cause indices (0 censored), groups, strata of Gray's test and case
# weights (NULL without `weights`), sorted by exit time.  mf: the model
# frame; resp: from cif_response(); codes: from cif_status().
cif_subjects <- function(mf, resp, codes)
{
    n <- nrow(mf)
    weights <- mf[["(weights)"]]
    check_weights(weights, n)
    strata <- mf[["(strata)"]]
    subjects <- list(entry = resp$entry, time = resp$time, index = codes$index,
                     group = cif_groups(mf),
                     strata = if (is.null(strata)) structure(rep(1L, n), levels = "1", class = "factor")
                              else droplevels(as.factor(strata)),
                     weights = weights)
    id <- mf[["(id)"]]
    if (!is.null(id)) subjects <- join_rows(subjects, id, codes)
    # in the order of the exit times, in which the counts take one pass
    ord <- order(subjects$time)
    lapply(subjects, function(x) x[ord])
}

# Joins the rows of each subject (the rows with one value of `id`) into
# one, at risk from the entry of its first row to the exit of its last,
# with the status of its last row.  In the order of their entry times the
# rows must abut, each ending where the next begins; a gap or an overlap
# is refused, naming the subject, as are an event in a row other than the
# last and a group, stratum or case weight that changes between the rows
# of a subject.  s: the subjects of cif_subjects(), one per row;
# codes: from cif_status(), for the status labels.
join_rows <- function(s, id, codes)
{
    if (anyNA(id))
        stop(call. = FALSE, sprintf("'id' is missing in row %d", which(is.na(id))[1L]))
    n <- length(id)
    entry <- if (is.null(s$entry)) numeric(n) else s$entry
    ord <- order(match(id, unique(id)), entry)
    key <- id[ord]
    # same[r]: sorted rows r and r + 1 belong to one subject
    same <- key[-1L] == key[-n]
    after <- function(x) x[ord][-1L]
    before <- function(x) x[ord][-n]
    who <- function(r) format(key[r])
    r <- which(same & before(s$time) != after(entry))[1L]
    if (!is.na(r))
        stop(call. = FALSE, sprintf("the rows of subject %s (id) must abut, each ending where the next begins: %s",
                                    who(r),
                                    if (before(s$time)[r] < after(entry)[r])
                                        sprintf("they leave a gap from %s to %s", format(before(s$time)[r]), format(after(entry)[r]))
                                    else sprintf("they overlap, a row ending at %s after the next begins at %s",
                                                 format(before(s$time)[r]), format(after(entry)[r]))))
    r <- which(same & before(s$index) > 0L)[1L]
    if (!is.na(r))
        stop(call. = FALSE, sprintf("subject %s (id) has an event (cause %s) in a row that another of its rows follows: a subject's status is that of its last row, the earlier rows must be censored",
                                    who(r), codes$labels[before(s$index)[r]]))
    for (v in c("group", "strata", "weights")) {
        x <- s[[v]]
        if (is.null(x)) next
        r <- which(same & after(x) != before(x))[1L]
        if (!is.na(r))
            stop(call. = FALSE, sprintf("the %s of subject %s (id) changes between its rows (%s, then %s): a subject has one",
                                        c(group = "group", strata = "stratum", weights = "case weight")[[v]],
                                        who(r), format(before(x)[r]), format(after(x)[r])))
    }
    first <- ord[c(TRUE, !same)]
    last <- ord[c(!same, TRUE)]
    list(entry = if (!is.null(s$entry)) s$entry[first], time = s$time[last], index = s$index[last],
         group = s$group[last], strata = s$strata[last], weights = s$weights[last])
}
