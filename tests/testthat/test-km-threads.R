# The Kaplan-Meier engine on threads: the risk-set sums and the competing
# part of the sums are running sums over the distinct times, walked in
# blocks of time on threads of their own (src/scalable/blocks.h), each
# block's totals carried into the blocks after it.  On data large enough
# for the blocks to split (at least 65536 subjects a block), a fit on 4
# threads rounds its sums in another order than the fit on one, within a
# relative 1e-13 of every output, and gives the same numbers at every
# run; with strata (G_s and H_s of each stratum at the start of a block),
# delayed entry (the pieces of the truncation factor; the sums before the
# last entry), weights and the left limits of the censoring survival.
# The standard error of the cumulative hazard restates its sums over the
# subjects in blocks of rows whenever the origin of its running sum of q
# moves (several times on these data): leaving out one subject of a
# block there moves cum_haz_se by about 1e-8.

km_thread_data <- function(n)
{
    set.seed(11)
    Z <- cbind(rnorm(n), rbinom(n, 1, 0.4), runif(n))
    t1 <- rexp(n, 0.1 * exp(0.5 * Z[, 1] - 0.4 * Z[, 2]))
    t2 <- rexp(n, 0.1 * exp(-0.3 * Z[, 1]))
    tc <- rexp(n, 0.08)
    entry <- runif(n, 0, 2)
    # times to 4 decimals: some distinct times hold several subjects, and
    # a block may begin with event times before any censoring of a stratum
    time <- entry + round(pmin(t1, t2, tc), 4) + 5e-5
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    o <- order(time)
    list(time = time[o], cause = cause[o], Z = Z[o, ], entry = entry[o],
         strata = sample.int(3L, n, TRUE)[o] - 1L, w = runif(n, 0.5, 2)[o])
}

test_that("the Kaplan-Meier fit on 4 threads is within 1e-13 of the fit on one, the same at every run", {
    d <- km_thread_data(3e5)
    cases <- list(km = list(), strata = list(strata = d$strata),
                  entry = list(entry = d$entry),
                  entry_strata_weights = list(entry = d$entry, strata = d$strata, weights = d$w),
                  left = list(strata = d$strata, ties = "left"))
    outputs <- c("beta", "var", "info", "cum_haz", "cum_haz_se", "robust_var")
    for (k in names(cases)) {
        fit <- function(threads)
            do.call(ketumo:::scalable_fit,
                    c(list(d$time, d$cause, d$Z, threads = threads), cases[[k]]))[outputs]
        one <- fit(1)
        four <- fit(4)
        expect_identical(fit(4), four, label = paste(k, "4 threads twice"))
        for (o in outputs)
            expect_lt(max(abs(four[[o]] - one[[o]])) / max(abs(one[[o]])), 1e-13,
                      label = paste(k, o))
        # the blocks did split: the sums were rounded in another order
        expect_false(identical(four, one), label = paste(k, "4 threads against 1"))
    }
})
