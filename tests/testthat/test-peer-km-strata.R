# FGweight_KM_Strata against cmprsk::crr(cengroup = ) and a weighted coxph on
# data expanded with stratum-wise Kaplan-Meier censoring weights, on data with
# distinct times in which every stratum's largest time is a censoring.

kms_peer_cases <- local({
    cache <- NULL
    function() {
        if (!is.null(cache)) return(cache)
        data <- stratified_peer_data()
        cache <<- lapply(data, function(d) {
            G <- km_cens_curve(d$time, d$cause, d$g)
            list(d = d,
                 lib = raw_fit("KM_Strata", d$time, d$cause, d$Z, strata = d$g),
                 lib_skip = raw_fit("KM_Strata", d$time, d$cause, d$Z, strata = d$g,
                                    skip = 1),
                 crr = cmprsk::crr(d$time, d$cause, d$Z, cengroup = d$g,
                                   failcode = 1, cencode = 0),
                 peer = peer_ipcw_coxph(d$time, d$cause, d$Z, G, strata = d$g))
        })
        cache
    }
})

test_that("the fixtures end every stratum with a censoring", {
    for (cs in kms_peer_cases()) {
        d <- cs$d
        last <- tapply(seq_along(d$time), d$g, function(i) d$cause[i[which.max(d$time[i])]])
        expect_true(all(last == 0))
        expect_gt(length(unique(d$g)), 1)
    }
})

test_that("FGweight_KM_Strata reproduces crr with a censoring group", {
    for (nm in names(kms_peer_cases())) {
        cs <- kms_peer_cases()[[nm]]
        expect_identical(cs$lib$converged, 1L, label = nm)
        expect_rel(cs$lib$beta, cs$crr$coef, 1e-3, paste(nm, "beta"))
        expect_identical(as.numeric(cs$lib$event_time), as.numeric(cs$crr$uftime))
        expect_rel(cs$lib$cum_haz, cumsum(cs$crr$bfitj), 1e-3, paste(nm, "cum_haz"))
        # crr pairs the subjects of the correction differently across strata,
        # so the corrected variances agree only loosely.
        expect_rel(cs$lib$beta_var, diag(cs$crr$var), 5e-2, paste(nm, "beta_var"))
    }
})

test_that("without the correction the variance is the robust variance of the stratum-weighted coxph", {
    for (nm in names(kms_peer_cases())) {
        cs <- kms_peer_cases()[[nm]]
        expect_identical(cs$lib_skip$converged, 1L, label = nm)
        expect_matches_robust_coxph(cs, nm)
    }
})

test_that("with a single stratum the stratified fit is crr's unstratified fit", {
    # The corrected variance then has crr's own pairing, so it must agree as
    # closely as FGweight_KM does.
    for (cs in kms_peer_cases()[c("sim_3strata", "mgus2_by_sex")]) {
        d <- cs$d
        one <- raw_fit("KM_Strata", d$time, d$cause, d$Z, strata = rep(0L, length(d$time)))
        one_skip <- raw_fit("KM_Strata", d$time, d$cause, d$Z,
                            strata = rep(0L, length(d$time)), skip = 1)
        cr <- cmprsk::crr(d$time, d$cause, d$Z, failcode = 1, cencode = 0)
        fg <- peer_finegray(d$time, d$cause, d$Z)
        expect_rel(one$beta, cr$coef, 1e-3, "beta")
        expect_rel(one$beta_var, diag(cr$var), 1e-2, "beta_var")
        expect_rel(one$cum_haz, cumsum(cr$bfitj), 1e-3, "cum_haz")
        expect_rel(one_skip$beta_var, diag(fg$var), 1e-2, "uncorrected beta_var")
        # The shift due to the correction is far below 1e-2 of the variance;
        # compare it with crr - finegray directly.
        expect_rel(one$beta_var - one_skip$beta_var, diag(cr$var) - diag(fg$var), 5e-2,
                   "correction shift")
    }
})

test_that("the influence outputs add up to the variance outputs", {
    for (nm in names(kms_peer_cases())) {
        for (fit in kms_peer_cases()[[nm]][c("lib", "lib_skip")]) {
            expect_rel(colSums(fit$beta_if^2), fit$beta_var, 1e-4, paste(nm, "beta_if"))
            expect_rel(colSums(fit$cum_haz_if^2), fit$cum_haz_se^2, 1e-4,
                       paste(nm, "cum_haz_if"))
        }
    }
})
