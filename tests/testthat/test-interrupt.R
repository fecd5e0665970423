# A user's interrupt (SIGINT, as Ctrl-C sends it) stops the double-precision
# engine in each of its long paths: a child session (helper-threads.R) is
# sent SIGINT while the engine fits, and the call ends with R's interrupt
# condition long before the fit would have ended (bench/interrupt.R
# measures how long after the signal), its threads joined and its memory
# released, and the session goes on: it fits again.  The paths: Cox
# censoring weights with delayed entry and with clusters on 60000
# subjects (the hazard's influence columns, which exact.pairs keeps: the
# series of hazard_cox_entry.cpp are fast), and a large Kaplan-Meier fit with
# strata, weights, clusters and delayed entry; each fit takes several
# times the wait before the signal and the bound after it.

test_that("SIGINT stops each long path of the engine, and the session goes on", {
    paths <- list(
        cox_entry = list(n = 60000, wait = 3, call = quote(
            ketumo:::scalable_fit(s$time, s$status, cbind(s$x1, s$x2), cbind(s$z1),
                                  entry = s$entry, influence = FALSE, exact.pairs = TRUE))),
        cox_clusters = list(n = 60000, wait = 3, call = quote(
            ketumo:::scalable_fit(s$time, s$status, cbind(s$x1, s$x2), cbind(s$z1),
                                  cluster = s$id, influence = FALSE, exact.pairs = TRUE))),
        km_large = list(n = 4e6, wait = 1.5, call = quote(
            ketumo:::scalable_fit(s$time, s$status, cbind(s$x1, s$x2), strata = s$g,
                                  weights = s$w, entry = s$entry, cluster = s$id,
                                  influence = FALSE))))
    for (name in names(paths)) {
        path <- paths[[name]]
        rs <- thr_session(path$n)
        rs$call(function(call) tryCatch({ eval(call); "finished" },
                                        interrupt = function(e) "interrupted"),
                list(path$call))
        Sys.sleep(path$wait)
        expect_identical(rs$poll_process(0), "timeout", info = name)
        sent <- Sys.time()
        rs$interrupt()
        ready <- rs$poll_process(30000)
        after <- as.double(difftime(Sys.time(), sent, units = "secs"))
        expect_identical(ready, "ready", info = name)
        expect_lt(after, 1.5, label = paste(name, "seconds from the signal to the end of the call"))
        expect_identical(rs$read()$result, "interrupted", info = name)
        again <- rs$run(function() {
            fit <- fgweight(Surv(time, status) ~ x1 + x2, data = d[1:2000, ], censoring = ~ z1)
            is.finite(coef(fit))
        })
        expect_identical(again, c(x1 = TRUE, x2 = TRUE), info = name)
        rs$close()
    }
})
