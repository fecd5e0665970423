# Gray's K-sample test of equal cumulative incidence of a cause across
# groups, optionally stratified, for cif(); see man/cif.Rd.  The counts of
# each stratum are taken once for all causes (stratum_counts, in
# cif_estimates.R); each cause
# then gets its scores and their covariance (gray_stratum,
# in src/cif.cpp), summed over the strata, and its statistic
# (gray_statistic).  Count matrices are times x groups.

# Gray's test for each of the causes `wanted` (positions among `labels`),
# one row per cause; one warning names the groups a test had to leave out,
# another the causes whose statistic is undefined (NA).
# time, index: the subjects' times and cause indices (0 censored);
# group, strata: factors.
gray_tests <- function(time, index, group, strata, wanted, labels, rho)
{
    K <- nlevels(group)
    parts <- rep(list(list(score = numeric(K), covariance = matrix(0, K, K))), length(wanted))
    for (s in levels(strata)) {
        in_s <- which(strata == s)
        counts <- stratum_counts(time[in_s], index[in_s], as.integer(group)[in_s], K, length(labels))
        # a stratum without events adds nothing to any score
        if (is.null(counts)) next
        for (i in seq_along(wanted)) {
            part <- gray_stratum(counts, wanted[i], rho)
            parts[[i]]$score <- parts[[i]]$score + part$score
            parts[[i]]$covariance <- parts[[i]]$covariance + part$covariance
        }
    }
    rows <- lapply(parts, gray_statistic, groups = levels(group))
    left_out <- vapply(rows, function(x) paste(attr(x, "left_out"), collapse = ", "), "")
    if (any(nzchar(left_out)))
        warning(call. = FALSE, paste0("Gray's test leaves out the groups without information: ",
            paste(sprintf("%s for cause %s", left_out[nzchar(left_out)],
                          labels[wanted][nzchar(left_out)]), collapse = "; "),
            " (never at risk at an event time of the cause together with another group)"))
    out <- data.frame(cause = labels[wanted], do.call(rbind, rows), stringsAsFactors = FALSE)
    if (anyNA(out$stat))
        warning(call. = FALSE, sprintf("Gray's test of cause %s is undefined (NA): fewer than two groups carry information, or the covariance is singular",
                                       paste(out$cause[is.na(out$stat)], collapse = ", ")))
    out
}

# Scores and covariance of Gray's test of cause k within one stratum, from
# its counts (stratum_counts), computed by src/cif.cpp.  In group r, Y_r
# is the number at risk, S_r the Kaplan-Meier estimate of being free of
# every cause and F_r the group's cumulative incidence of cause k.  The
# score of group r is
#   z_r = sum_j L_j (d_rj - R_rj dGamma_j),
# R_r = Y_r (1 - F_r(t-)) / S_r(t-) the group's subdistribution risk set,
# dGamma = sum_r d_rj / sum_r R_rj the pooled subdistribution hazard and
# L = (1 - F(t-))^rho, F the pooled incidence of cause k under the
# hypothesis: dF = sum_r d_r / sum_r G_r, G_r = Y_r / S_r(t-) being n_r
# times the group's censoring survival.  The covariance is Gray's (1988)
# estimate under the hypothesis, from the representation of each score as
# a sum over groups and times of martingale increments of cause k and of
# the other causes in each group.
# Returns list(score, covariance) over all the groups.
gray_stratum <- function(counts, k, rho)
{
    d1 <- counts$events[[k]]
    .Call("ketumo_gray_stratum", counts$at_risk, d1, counts$all - d1, as.double(rho),
          PACKAGE = "ketumo")
}

# The statistic z' V^-1 z of Gray's test on the groups that carry
# information (a group never at risk at a time of the cause together with
# another group has a zero score and a zero row of V), with its
# chi-square degrees of freedom and p-value.  part: list(score,
# covariance) summed over the strata; groups: the group labels.
# Returns data.frame(stat, df, p.value), the groups left out as attribute
# "left_out".
gray_statistic <- function(part, groups)
{
    z <- part$score
    V <- part$covariance
    informative <- which(diag(V) > 0)
    df <- length(informative) - 1L
    stat <- p.value <- NA_real_
    if (df >= 1L) {
        use <- informative[-length(informative)]
        # a covariance that is singular even without the groups that carry
        # no information leaves the statistic undefined
        stat <- tryCatch(drop(crossprod(z[use], solve(V[use, use, drop = FALSE], z[use]))),
                         error = function(e) NA_real_)
        p.value <- stats::pchisq(stat, df, lower.tail = FALSE)
    }
    structure(data.frame(stat = stat, df = max(df, 0L), p.value = p.value),
              left_out = setdiff(groups, groups[informative]))
}
