# Each engine has one adapter, chosen by its name, through which
# fgweight() and the methods use it: the same functions for every engine,
# so that the methods need not ask which engine fitted.

test_that("the adapters of the engines offer the same functions", {
    ref <- ketumo:::engine_adapter(list(engine = "reference"))
    sca <- ketumo:::engine_adapter(list(engine = "scalable"))
    expect_identical(names(ref), names(sca))
    expect_true(ref$stores_influence)
    expect_false(sca$stores_influence)
    expect_error(ketumo:::engine_adapter(list(engine = "other")), "no engine named other")
    # the reference engine's times and data are those of single precision
    expect_identical(ref$event_times(c(1 / 3, 100.1)), ketumo:::as_float(c(1 / 3, 100.1)))
    expect_identical(sca$event_times(c(1 / 3, 100.1)), c(1 / 3, 100.1))
})

test_that("a fit's adapter gives the hazard influence and its moments alike for both engines", {
    d <- fgw_mgus(1:300)
    d <- d[complete.cases(d), ]
    fits <- lapply(c(reference = "reference", scalable = "scalable"), function(e)
        fgweight(Surv(etime, status) ~ age + sex, data = d, engine = e))
    u <- c(1L, 5L, 20L)
    H <- lapply(fits, function(f) ketumo:::engine_adapter(f)$hazard_influence(f, u))
    expect_identical(dim(H$reference), dim(H$scalable))
    # single against double precision
    expect_lt(max(abs(H$reference - H$scalable)), 1e-4 * max(abs(H$scalable)))
    M <- lapply(fits, function(f) ketumo:::engine_adapter(f)$hazard_moments(f, u, 2^24))
    expect_equal(M$reference$s2, colSums(H$reference^2), tolerance = 1e-10)
    expect_lt(max(abs(M$reference$s2 / M$scalable$s2 - 1)), 1e-3)
})
