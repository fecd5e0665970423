# FGweight_COX against a reconstruction from the survival package: a Breslow
# coxph of the censoring times on zc gives every subject its censoring curve,
# the competing-event subjects are kept in the risk set with weights
# G_j(t) / G_j(T_j) on an expanded data set, and a weighted coxph with a
# robust variance is fitted to it.  The data have distinct times and a
# censoring that depends on a covariate.

cox_peer_cases <- local({
    cache <- NULL
    function() {
        if (!is.null(cache)) return(cache)
        s2 <- sim_cr_data(300, p = 2, seed = 11)
        s3 <- sim_cr_data(350, p = 3, seed = 5)
        s3$zc <- s3$Z[, c(1, 3)]  # two censoring covariates; the censoring depends on the first only
        mg <- mgus2_no_ties()
        data <- list(sim_p2_pc1 = s2, sim_p3_pc2 = s3, mgus2 = mg)
        cache <<- lapply(data, function(d) {
            cc <- cox_cens_curve(d$time, d$cause, d$zc)
            list(d = d,
                 lib = raw_fit("COX", d$time, d$cause, d$Z, Zc = d$zc),
                 lib_skip = raw_fit("COX", d$time, d$cause, d$Z, Zc = d$zc, skip = 1),
                 cens_fit = cc$fit,
                 peer = peer_ipcw_coxph(d$time, d$cause, d$Z, cc$G))
        })
        cache
    }
})

test_that("the censoring in the simulated fixtures depends on the censoring covariates", {
    for (cs in cox_peer_cases()[c("sim_p2_pc1", "sim_p3_pc2")]) {
        z <- coef(cs$cens_fit) / sqrt(diag(cs$cens_fit$var))
        expect_gt(max(abs(z)), 2)
    }
})

test_that("Cox weights change the fit enough for the comparison to tell them from Kaplan-Meier", {
    for (nm in c("sim_p2_pc1", "sim_p3_pc2")) {
        cs <- cox_peer_cases()[[nm]]
        km <- raw_fit("KM", cs$d$time, cs$d$cause, cs$d$Z, var_request = 0)
        expect_gt(max(abs(km$beta - coef(cs$peer)) / abs(coef(cs$peer))), 1e-2, label = nm)
    }
})

test_that("FGweight_COX reproduces the Cox-weighted coxph: coefficients, uncorrected variance, hazard", {
    for (nm in names(cox_peer_cases())) expect_matches_weighted_coxph(cox_peer_cases()[[nm]], nm)
})

test_that("the corrected Cox-weight variance is a plausible, distinct variance", {
    expect_plausible_corrected_variance(cox_peer_cases())
})
