# The censoring correction of the stratified fits as fgweight() computes it:
# a subject's censoring martingale moves only its own stratum's baseline
# censoring hazard, so through that hazard it pairs only with the subjects of
# its stratum.  With Kaplan-Meier weights within strata the variance is
# mets::cifreg's (Fine-Gray: propodds = NULL; its censoring model ~ strata(g)
# is the stratum-wise Kaplan-Meier, and its `var` the variance with the
# censoring term, `var1` the one without).  With stratified Cox weights no
# peer computes the correction, so each subject's correction is checked
# against the derivative of the coefficients in the subject's case weight in
# the censoring model, by refitting the survival-package reconstruction.

# lhs ~ the columns of Z, in an environment that sees Event() (of timereg,
# which mets builds on) whether or not it is attached.
within_formula <- function(lhs, Z) {
    e <- new.env(parent = parent.frame())
    e$Event <- timereg::Event
    stats::as.formula(paste(lhs, "~", paste(colnames(Z), collapse = " + ")), env = e)
}

within_cases <- local({
    cache <- NULL
    function() {
        if (!is.null(cache)) return(cache)
        # Every stratum ends with a censoring, as in the other stratified
        # peer tests: when one ends with an event, cifreg's variance departs
        # by about 1% from the robust variance of the weighted coxph, even
        # without the censoring term, and the library's does not.
        data <- stratified_peer_data()
        cache <<- lapply(data, function(d) {
            df <- data.frame(time = d$time, status = d$cause, d$Z, g = d$g)
            fit <- function(corr) fgweight(within_formula("Surv(time, status)", d$Z), data = df,
                                           censoring = ~ strata(g), cens.correction = corr,
                                           engine = "reference")
            list(d = d, lib = fit(TRUE), lib_skip = fit(FALSE),
                 across = raw_fit("KM_Strata", d$time, d$cause, d$Z, strata = d$g),
                 mets = mets::cifreg(within_formula("Event(time, status)", d$Z), data = df,
                                     cause = 1, cens.model = surv_formula("~ strata(g)"),
                                     propodds = NULL))
        })
        cache
    }
})

test_that("the corrected variance with Kaplan-Meier weights within strata is cifreg's", {
    skip_if_not_installed("mets")
    skip_if_not_installed("timereg")
    for (nm in names(within_cases())) {
        cs <- within_cases()[[nm]]
        m <- cs$mets
        expect_rel(coef(cs$lib), m$coef, 1e-5, paste(nm, "coef"))
        # The float engine reaches 2e-5 on mgus2, with or without the
        # correction alike.
        expect_rel(diag(vcov(cs$lib)), diag(m$var), 5e-5, paste(nm, "variance"))
        expect_rel(diag(vcov(cs$lib_skip)), diag(m$var1), 5e-5, paste(nm, "uncorrected variance"))
        expect_lt(max(abs(cs$lib$beta_if - m$iid)) / max(abs(m$iid)), 1e-4,
                  label = paste(nm, "beta_if vs iid"))
        # the pairing across strata is another estimator
        expect_gt(max(abs(cs$across$beta_var / diag(m$var) - 1)), 1e-3, label = nm)
    }
})

test_that("the within-stratum correction of the stratified Cox weights is the derivative in the censoring weights", {
    d <- sim_cr_data(200, p = 2, seed = 11, nstrata = 2)
    df <- data.frame(time = d$time, status = d$cause, d$Z, zc = d$zc[, 1], g = d$g)
    fit <- function(corr) fgweight(within_formula("Surv(time, status)", d$Z), data = df,
                                   censoring = ~ zc + strata(g), cens.correction = corr,
                                   engine = "reference")
    # beta_if = I^-1 (eta + psi): the correction's share is I^-1 psi_m, the
    # derivative of the coefficients in subject m's censoring weight
    correction <- unname(fit(TRUE)$beta_if - fit(FALSE)$beta_if)
    across <- raw_fit("COX_Strata", d$time, d$cause, d$Z, Zc = d$zc, strata = d$g)
    uncorrected <- raw_fit("COX_Strata", d$time, d$cause, d$Z, Zc = d$zc, strata = d$g, skip = 1)
    across <- across$beta_if_orig - uncorrected$beta_if_orig
    refit <- function(w) {
        G <- cox_cens_curve(d$time, d$cause, d$zc, strata = d$g, weights = w)$G
        coef(peer_ipcw_coxph(d$time, d$cause, d$Z, G, strata = d$g))
    }
    h <- 1e-4
    censored <- which(d$cause == 0)
    for (m in c(head(censored[d$g[censored] == 0], 2), head(censored[d$g[censored] == 1], 2))) {
        w <- rep(1, length(d$time))
        w[m] <- 1 + h
        up <- refit(w)
        w[m] <- 1 - h
        slope <- (up - refit(w)) / (2 * h)
        expect_rel(correction[m, ], slope, 1e-4, paste("subject", m))
        expect_gt(max(abs(across[m, ] / slope - 1)), 1e-2, label = paste("across, subject", m))
    }
})
