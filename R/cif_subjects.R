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
# with the status of its last row, after the checks of subject_rows()
# (rows.R): abutting rows, an event only in the last, and a group,
# stratum and case weight that stay the same.  s: the subjects of
# cif_subjects(), one per row; codes: from cif_status(), for the status
# labels.
join_rows <- function(s, id, codes)
{
    rows <- subject_rows(id, s$entry, s$time, s$index > 0L,
                         codes$labels[pmax(s$index, 1L)],
                         list(group = s$group, stratum = s$strata, `case weight` = s$weights))
    first <- rows$first
    last <- rows$last
    list(entry = if (!is.null(s$entry)) s$entry[first], time = s$time[last], index = s$index[last],
         group = s$group[last], strata = s$strata[last], weights = s$weights[last])
}
