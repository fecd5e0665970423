# FGweight_KM against cmprsk::crr and survival::finegray + coxph on data with
# distinct times (where the libraries' tie conventions cannot differ).

km_peer_cases <- local({
    cache <- NULL
    function() {
        if (!is.null(cache)) return(cache)
        data <- list(sim_p2 = sim_cr_data(300, p = 2, seed = 11),
                     sim_p3 = sim_cr_data(250, p = 3, seed = 5),
                     mgus2 = mgus2_no_ties())
        cache <<- lapply(data, function(d) {
            list(d = d,
                 lib = raw_fit("KM", d$time, d$cause, d$Z),
                 lib_skip = raw_fit("KM", d$time, d$cause, d$Z, skip = 1),
                 crr = cmprsk::crr(d$time, d$cause, d$Z, failcode = 1, cencode = 0),
                 fg = peer_finegray(d$time, d$cause, d$Z))
        })
        cache
    }
})

test_that("FGweight_KM reproduces crr: coefficients, corrected variance, baseline hazard", {
    for (nm in names(km_peer_cases())) {
        cs <- km_peer_cases()[[nm]]
        expect_identical(cs$lib$converged, 1L, label = nm)
        expect_true(cs$crr$converged, label = nm)
        expect_rel(cs$lib$beta, cs$crr$coef, 1e-3, paste(nm, "beta"))
        expect_rel(cs$lib$beta_var, diag(cs$crr$var), 1e-2, paste(nm, "beta_var"))
        # The event times are the float times of the cause-1 events; crr sees
        # the same numbers widened to double.
        expect_identical(as.numeric(cs$lib$event_time), as.numeric(cs$crr$uftime),
                         label = paste(nm, "event_time"))
        expect_rel(cs$lib$cum_haz, cumsum(cs$crr$bfitj), 1e-3, paste(nm, "cum_haz"))
    }
})

test_that("without the censoring correction the variance is finegray's robust variance", {
    for (nm in names(km_peer_cases())) {
        cs <- km_peer_cases()[[nm]]
        expect_identical(cs$lib_skip$converged, 1L, label = nm)
        # The coefficients do not depend on the switch.
        expect_identical(cs$lib_skip$beta, cs$lib$beta, label = nm)
        expect_rel(cs$lib_skip$beta, coef(cs$fg), 1e-3, paste(nm, "beta vs finegray"))
        expect_rel(cs$lib_skip$beta_var, diag(cs$fg$var), 1e-2,
                   paste(nm, "uncorrected beta_var"))
        # Subject influences are coxph's weighted dfbeta residuals, summed
        # over each subject's rows.
        dfb <- resid(cs$fg, type = "dfbeta", collapse = cs$fg$row_id, weighted = TRUE)
        ids <- sort(unique(cs$fg$row_id))
        expect_lt(max(abs(cs$lib_skip$beta_if_orig[ids, ] - dfb)) / max(abs(dfb)), 1e-3,
                  label = paste(nm, "beta_if vs dfbeta"))
        # Subjects in no row of the expanded data have no influence.
        rest <- setdiff(seq_along(cs$d$time), ids)
        if (length(rest)) expect_true(all(cs$lib_skip$beta_if_orig[rest, ] == 0))
    }
})

test_that("the censoring correction is the one crr applies", {
    # The correction moves the variance by well under 1e-2 here, so compare
    # the shift itself: library (corrected - uncorrected) against
    # crr - finegray.
    for (nm in names(km_peer_cases())) {
        cs <- km_peer_cases()[[nm]]
        shift <- cs$lib$beta_var - cs$lib_skip$beta_var
        peer_shift <- diag(cs$crr$var) - diag(cs$fg$var)
        expect_true(all(abs(peer_shift) > 1e-4 * diag(cs$fg$var)), label = nm)
        expect_rel(shift, peer_shift, 5e-2, paste(nm, "correction shift"))
    }
})

test_that("the influence outputs add up to the variance outputs", {
    for (nm in names(km_peer_cases())) {
        for (fit in km_peer_cases()[[nm]][c("lib", "lib_skip")]) {
            expect_rel(colSums(fit$beta_if^2), fit$beta_var, 1e-4, paste(nm, "beta_if"))
            expect_rel(colSums(fit$cum_haz_if^2), fit$cum_haz_se^2, 1e-4,
                       paste(nm, "cum_haz_if"))
        }
        # The hazard itself does not depend on the switch.
        cs <- km_peer_cases()[[nm]]
        expect_identical(cs$lib_skip$cum_haz, cs$lib$cum_haz)
    }
})
