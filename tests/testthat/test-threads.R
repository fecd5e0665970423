# The threads of the double-precision engine (src/scalable/threads.h),
# through the hidden entry ketumo_thread_faults: a worker thread that fails
# (an error, or no memory) ends the fit with an R error, or the engine's
# lack of memory, and the session goes on to give the same fit as before;
# threads the system refuses leave their work to the calling thread, with
# every result unchanged to the bit.  The fits run in a child session
# (helper-threads.R), large enough for the threaded routes to run: Cox
# censoring weights with delayed entry on 5000 subjects (the entry
# distribution beside the censoring model, the series and pair sums, the
# hazard's columns) and stratified Kaplan-Meier weights with delayed
# entry and clusters on 20000 (the clusters' forms on threads of their
# own).

# The fits, each a function of no arguments that fits `d` in the child
# session and returns what a test compares: coefficients, variance,
# baseline hazard with its standard error, and predicted incidence with
# its standard error.
thr_fits <- function()
{
    calls <- list(
        cox_entry = quote(fgweight(Surv(entry, time, status) ~ x1 + x2, data = d[1:5000, ],
                                   censoring = ~ z1)),
        km_clusters_entry = quote(fgweight(Surv(entry, time, status) ~ x1 + x2, data = d,
                                           censoring = ~ strata(g), cluster = id)))
    lapply(calls, function(call) {
        f <- function() {
            fit <- eval(call)
            list(coef = coef(fit), vcov = vcov(fit), basehaz = fit$basehaz,
                 pred = predict(fit, data.frame(x1 = c(-1, 1), x2 = c(0, 1)), times = c(2, 6))$se)
        }
        environment(f) <- list2env(list(call = call), parent = globalenv())
        f
    })
}

test_that("a failure on a worker thread is an R error and the session goes on", {
    rs <- thr_session(20000)
    on.exit(rs$close())
    out <- rs$run(function(fits) {
        faults <- expand.grid(fit = names(fits), start = c(1L, 3L), no_memory = c(FALSE, TRUE),
                              stringsAsFactors = FALSE)
        before <- lapply(fits, function(f) f())
        faults$message <- vapply(seq_len(nrow(faults)), function(r) {
            .Call("ketumo_thread_faults", 0L, faults$start[r], faults$no_memory[r],
                  PACKAGE = "ketumo")
            on.exit(.Call("ketumo_thread_faults", 0L, 0L, FALSE, PACKAGE = "ketumo"))
            tryCatch({ fits[[faults$fit[r]]](); "no error" }, error = conditionMessage)
        }, "")
        list(faults = faults, before = before, after = lapply(fits, function(f) f()))
    }, list(thr_fits()))
    f <- out$faults
    expect_true(all(grepl("^the scalable engine failed: a worker thread failed", f$message[!f$no_memory])),
                info = paste(f$message, collapse = "; "))
    expect_true(all(f$message[f$no_memory] == "the library could not obtain the memory to fit the model"),
                info = paste(f$message, collapse = "; "))
    expect_identical(out$after, out$before)
})

test_that("refused threads leave their work to the calling thread, with the same results", {
    rs <- thr_session(20000)
    on.exit(rs$close())
    out <- rs$run(function(fits) {
        threaded <- lapply(fits, function(f) f())
        refused <- lapply(c(all = 1L, after_one = 2L), function(at) {
            .Call("ketumo_thread_faults", at, 0L, FALSE, PACKAGE = "ketumo")
            on.exit(.Call("ketumo_thread_faults", 0L, 0L, FALSE, PACKAGE = "ketumo"))
            lapply(fits, function(f) f())
        })
        list(threaded = threaded, refused = refused)
    }, list(thr_fits()))
    expect_identical(out$refused$all, out$threaded)
    expect_identical(out$refused$after_one, out$threaded)
})
