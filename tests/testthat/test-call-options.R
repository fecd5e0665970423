# The options of the scalable engine's .Call entry points are one named
# list, read by name: each entry point takes exactly the options it
# reads, an unknown or a missing name is an error of the call, and the
# defaults are set once, in engine_options().

test_that("each entry point takes its options by name, and no others", {
    set.seed(3)
    n <- 30
    time <- sort(rexp(n))
    cause <- sample(0:2, n, TRUE)
    Z <- matrix(rnorm(n), n)
    fit_call <- function(options)
        .Call("ketumo_scalable_fit", time, cause, Z, NULL, NULL, 1L, NULL, NULL, options, NULL,
              PACKAGE = "ketumo")
    moments_call <- function(options)
        .Call("ketumo_scalable_moments", time, cause, Z, NULL, NULL, 1L, NULL, NULL, 0.1, NULL,
              options, PACKAGE = "ketumo")
    opts <- ketumo:::engine_options("fit", influence = TRUE)
    res <- fit_call(opts)
    expect_true(res$converged)
    expect_identical(dim(res$beta_if), c(30L, 1L))
    expect_null(fit_call(ketumo:::engine_options("fit"))$beta_if)
    # the same fit as the R function's
    expect_identical(res$beta, ketumo:::scalable_fit(time, cause, Z)$beta)
    cases <- list(
        list(quote(fit_call(c(opts, bogus = 1))), "^unknown option 'bogus'$"),
        list(quote(fit_call(opts[setdiff(names(opts), "left")])), "^missing option 'left'$"),
        list(quote(fit_call(c(1, 1, 0))), "^the options must be a named list$"),
        list(quote(fit_call(replace(opts, "threads", list(NA)))), "^option 'threads' must be a single number$"),
        list(quote(fit_call(replace(opts, "variance", list(c(TRUE, FALSE))))),
             "^option 'variance' must be a single number$"),
        # an option of another entry point is unknown here
        list(quote(moments_call(ketumo:::engine_options("fit"))), "^unknown option 'variance'$"),
        list(quote(ketumo:::engine_options("moments", variance = TRUE)),
             "^the engine's moments takes no option variance$"))
    for (e in cases) expect_error(eval(e[[1]]), e[[2]])
    expect_true(moments_call(ketumo:::engine_options("moments"))$converged)
})

test_that("the defaults of the options are set once, for every entry point", {
    sets <- ketumo:::engine_option_sets
    expect_named(sets, c("fit", "hazard", "moments", "hazard_moments"))
    for (call in names(sets))
        expect_identical(ketumo:::engine_options(call),
                         ketumo:::engine_option_defaults[sets[[call]]], label = call)
    expect_identical(ketumo:::engine_options("hazard", se = FALSE, threads = 2)[c("se", "threads")],
                     list(se = FALSE, threads = 2))
})
