# FGweight_COX_Strata against the survival-package reconstruction with a
# stratified censoring coxph: common coefficients on zc, a Breslow baseline
# per stratum, G_j(t) from the subject's own stratum, and a weighted coxph with
# a robust variance on the expanded data.  Distinct times; the censoring
# depends on a covariate and on the stratum.

coxs_peer_cases <- local({
    cache <- NULL
    function() {
        if (!is.null(cache)) return(cache)
        s2 <- sim_cr_data(300, p = 2, seed = 11, nstrata = 2)
        s3 <- sim_cr_data(350, p = 3, seed = 5, nstrata = 3)
        s3$zc <- s3$Z[, c(1, 3)]
        mg <- mgus2_no_ties()
        mg$zc <- mg$Z[, c("age10", "hgb")]   # sex is the stratum
        data <- list(sim_2strata = s2, sim_3strata_pc2 = s3, mgus2_by_sex = mg)
        cache <<- lapply(data, function(d) {
            cc <- cox_cens_curve(d$time, d$cause, d$zc, strata = d$g)
            list(d = d,
                 lib = raw_fit("COX_Strata", d$time, d$cause, d$Z, Zc = d$zc,
                               strata = d$g),
                 lib_skip = raw_fit("COX_Strata", d$time, d$cause, d$Z, Zc = d$zc,
                                    strata = d$g, skip = 1),
                 cens_fit = cc$fit,
                 peer = peer_ipcw_coxph(d$time, d$cause, d$Z, cc$G, strata = d$g))
        })
        cache
    }
})

test_that("FGweight_COX_Strata reproduces the stratified-Cox-weighted coxph", {
    for (nm in names(coxs_peer_cases())) expect_matches_weighted_coxph(coxs_peer_cases()[[nm]], nm)
})

test_that("the stratified censoring model is not the unstratified one on these data", {
    # Guards the fixtures: the per-stratum baselines change the weights enough
    # that an unstratified censoring fit would miss the peer.
    for (nm in c("sim_2strata", "sim_3strata_pc2")) {
        cs <- coxs_peer_cases()[[nm]]
        d <- cs$d
        flat <- raw_fit("COX", d$time, d$cause, d$Z, Zc = d$zc, skip = 1)
        expect_gt(max(abs(flat$beta - coef(cs$peer)) / abs(coef(cs$peer))), 1e-2,
                  label = nm)
    }
})

test_that("with one stratum the stratified Cox weights are the unstratified ones", {
    for (nm in c("sim_3strata_pc2", "mgus2_by_sex")) {
        d <- coxs_peer_cases()[[nm]]$d
        one <- rep(0L, length(d$time))
        for (skip in c(0, 1)) {
            s <- raw_fit("COX_Strata", d$time, d$cause, d$Z, Zc = d$zc, strata = one,
                         skip = skip)
            u <- raw_fit("COX", d$time, d$cause, d$Z, Zc = d$zc, skip = skip)
            expect_identical(s$converged, 1L)
            expect_rel(s$beta, u$beta, 1e-5, paste(nm, "beta"))
            expect_rel(s$beta_var, u$beta_var, 1e-4, paste(nm, "beta_var", skip))
            expect_rel(s$cum_haz, u$cum_haz, 1e-5, paste(nm, "cum_haz"))
            expect_rel(s$cum_haz_se, u$cum_haz_se, 1e-4, paste(nm, "cum_haz_se", skip))
        }
    }
})

test_that("the corrected stratified-Cox variance is a plausible, distinct variance", {
    expect_plausible_corrected_variance(coxs_peer_cases())
})
