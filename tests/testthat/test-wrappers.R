# The .Call wrapper of the reference engine against its .C entry points:
# every output bit for bit, and the outcome codes against the text the
# entry point prints.

# Calls the wrapper on data already sorted by time, as raw_fit() sees them.
wrapper_fit <- function(variant, time, cause, Z, Zc = NULL, strata = NULL,
                        var_request = 1, skip = 0, within = FALSE)
{
    cox <- variant %in% c("COX", "COX_Strata")
    stratified <- variant %in% c("KM_Strata", "COX_Strata")
    dbl <- function(M) { M <- as.matrix(M); storage.mode(M) <- "double"; M }
    .Call("ketumo_reference_fit", as.double(time), as.integer(cause), dbl(Z),
          if (cox) dbl(Zc), if (stratified) as.integer(strata),
          if (stratified) as.integer(max(strata) + 1L) else 0L,
          as.double(var_request), as.double(skip), within, PACKAGE = "ketumo")
}

bits <- function(x) writeBin(as.double(x), raw())

# Compares every output of the two paths, and the codes with the text.
expect_same_fit <- function(variant, args, label)
{
    within <- isTRUE(args$within)
    entry <- if (within) c(KM_Strata = "ketumo_km_strata_within",
                           COX_Strata = "ketumo_cox_strata_within")[[variant]]
             else paste0("FGweight_", variant)
    w <- NULL
    expect_silent(w <- do.call(wrapper_fit, c(list(variant), args)))
    r <- do.call(raw_fit, c(list(variant), args[names(args) != "within"], list(entry = entry)))
    expect_identical(r$ord, seq_along(args$time), label = label)
    same <- function(a, b, what) expect_identical(bits(a), bits(b), label = paste(label, what))
    same(w$beta, r$beta, "beta")
    same(w$beta_var, r$beta_var, "beta_var")
    same(w$beta_if, r$beta_if, "beta_if")
    expect_identical(dim(w$beta_if), dim(r$beta_if), label = label)
    expect_identical(length(w$event_time), r$nevtime, label = paste(label, "nevtime"))
    if (r$nevtime > 0) {
        same(w$event_time, r$event_time, "event_time")
        same(w$cum_haz, r$cum_haz, "cum_haz")
        same(w$cum_haz_se, r$cum_haz_se, "cum_haz_se")
        same(w$cum_haz_if, r$cum_haz_if, "cum_haz_if")
        expect_identical(dim(w$cum_haz_if), dim(r$cum_haz_if), label = label)
    }
    expect_identical(w$converged, r$converged, label = paste(label, "converged"))
    if (variant %in% c("COX", "COX_Strata"))
        same(w$cens_det_flag, r$cens_det_flag, "cens_det_flag")
    else
        expect_identical(w$cens_det_flag, NA_real_, label = label)
    # the codes, in order, are what the entry point printed
    expect_true(is.integer(w$status), label = label)
    expect_identical(utils::capture.output(cat(ketumo:::status_text(w$status))), r$text,
                     label = paste(label, "status"))
    invisible(w)
}

# A data set sorted by time with ties (times on a coarse grid), competing
# events, censorings and at-risk-only subjects (cause -1) now and then.
wrapper_data <- function(seed, variant)
{
    set.seed(seed)
    n <- sample(c(1:6, 15, 30, 45), 1, prob = c(rep(1, 6), 4, 4, 4))
    p <- sample(0:3, 1, prob = c(1, 4, 4, 2))
    time <- sort(round(rexp(n) * 8) / 8 + 1 / 16)
    cause <- sample(c(-1L, 0L, 1L, 2L), n, replace = TRUE, prob = c(0.05, 0.3, 0.45, 0.2))
    Z <- matrix(round(rnorm(n * p), 3), n, p)
    args <- list(time = time, cause = cause, Z = Z,
                 var_request = sample(c(1, 1, 1, 0, 0.5, 1 + 1e-9, 1 + 1e-7), 1),
                 skip = sample(c(0, 1, 0.5, 1e-50), 1))
    if (variant %in% c("COX", "COX_Strata"))
        args$Zc <- matrix(round(rnorm(n * sample(1:2, 1)), 2), n)
    if (variant %in% c("KM_Strata", "COX_Strata")) {
        args$strata <- sample(0:2, n, replace = TRUE)
        args$within <- seed %% 2 == 0
    }
    args
}

test_that("the wrapper gives the .C entry points' outputs and texts on generated data", {
    codes_seen <- integer()
    for (seed in 1:240) {
        variant <- c("KM", "KM_Strata", "COX", "COX_Strata")[seed %% 4 + 1]
        args <- wrapper_data(seed, variant)
        w <- expect_same_fit(variant, args, paste(variant, "seed", seed))
        codes_seen <- union(codes_seen, w$status)
    }
    # the generated sets reach failures as well as clean fits
    expect_true(length(codes_seen) >= 5, label = paste(codes_seen, collapse = " "))
})

test_that("the wrapper converts doubles to floats as .C does, at the edges of float", {
    edge <- c(1e-300, 1e-50, 1e-45, 1.4e-45, 1e-40, 1.1754942e-38, 0.1, 1, 1 + 1e-9,
              1 + 2^-24, 1 + 3 * 2^-24, 3.4028234e38, 3.4028236e38, 1e39, 1e300)
    n <- length(edge)
    cause <- rep(c(1L, 0L, 2L), length.out = n)
    z <- cbind(c(-1e300, -Inf, NaN, NA, -1e-40, -0, 0, 1e-45, 0.1, 2^-149, 2^-150,
                 3.4028236e38, Inf, 1e300, 1))
    cases <- list(
        list("KM", list(time = edge, cause = cause, Z = z)),
        list("KM", list(time = edge, cause = cause, Z = cbind(seq_len(n) / 7))),
        list("COX", list(time = edge, cause = cause, Z = cbind(seq_len(n) / 7), Zc = z)),
        list("KM_Strata", list(time = edge, cause = cause, Z = cbind(seq_len(n) / 7),
                               strata = rep(0:1, length.out = n))),
        list("COX_Strata", list(time = edge, cause = cause, Z = z, Zc = cbind(seq_len(n) / 3),
                                strata = rep(0:1, length.out = n), within = TRUE)))
    for (k in seq_along(cases))
        expect_same_fit(cases[[k]][[1]], cases[[k]][[2]], paste("edge case", k))
    # the event times come back as the floats of the input times
    w <- wrapper_fit("KM", edge, rep(1L, n), cbind(seq_len(n) / 7))
    expect_identical(bits(w$event_time), bits(as_float32(unique(as_float32(edge)))))
})

test_that("each failure of the fit gives its code, its flag and untouched outputs", {
    tab <- ketumo:::status_table()
    code <- function(...) tab$code[match(c(...), tab$name)]
    base <- list(time = 1:8, cause = c(1L, 0L, 2L, 1L, 0L, 1L, 2L, 0L),
                 Z = cbind(c(0.3, -1, 0.2, 0.5, 1.1, -0.4, 0.9, 0)))
    with_args <- function(...) modifyList(base, list(...))
    sim <- sim_cr_data(40, nstrata = 2)
    # censoring covariates on a small scale: the censoring Cox model's
    # information passes the fit's test but not the variance's
    m <- fgw_mgus(1:400)
    m <- m[complete.cases(m), ]
    m <- m[order(m$etime), ]
    m$male <- as.integer(m$sex == "M")
    o <- order(sim$time)
    cases <- list(
        list("KM", with_args(Z = matrix(0, 8, 0)), code("dimension_too_small", "km_not_converged")),
        list("KM", with_args(Z = cbind(rep(0, 8))), code("km_not_converged")),
        list("KM", with_args(Z = cbind(base$cause == 1)), code("km_not_converged")),
        list("KM_Strata", with_args(Z = cbind(rep(0, 8)), strata = rep(0:1, 4)),
             code("km_strata_not_converged")),
        list("KM_Strata", with_args(strata = c(0L, 1L, -1L, 0L, 1L, 0L, 1L, 0L)), code("bad_strata")),
        list("COX", with_args(Zc = cbind(1:8), cause = c(1L, 2L, 1L, 2L, 1L, 2L, 1L, 2L)),
             code("cens_not_converged")),
        list("COX_Strata", list(time = sim$time[o], cause = sim$cause[o], Z = cbind(rep(0, 40)),
                                Zc = sim$zc[o, , drop = FALSE], strata = sim$g[o]),
             code("cox_strata_not_converged")),
        list("COX_Strata", list(time = m$etime, cause = as.integer(m$status), Z = cbind(m$age),
                                Zc = cbind(m$hgb / 80, m$creat / 80), strata = m$male,
                                within = TRUE), code("cens_info_singular")),
        list("KM", with_args(), integer()),
        list("KM", with_args(var_request = 0), integer()))
    for (k in seq_along(cases)) {
        cs <- cases[[k]]
        w <- expect_same_fit(cs[[1]], cs[[2]], paste("failure", k))
        expect_identical(w$status, cs[[3]], label = paste("failure", k))
        failed <- length(cs[[3]]) > 0
        expect_identical(w$converged, if (failed) 0L else 1L, label = paste("failure", k))
        if (failed && any(grepl("not_converged|strata|dimension", ketumo:::status_names(cs[[3]])))) {
            expect_true(all(is.na(c(w$beta, w$beta_var, w$beta_if))), label = paste("failure", k))
            expect_length(w$event_time, 0)
        } else if (failed) {
            # a failure of the variance: the coefficients are written
            expect_true(all(is.finite(w$beta)), label = paste("failure", k))
        }
    }
})

test_that("the table of outcomes has one name and text per code", {
    tab <- ketumo:::status_table()
    expect_identical(tab$code, seq_along(tab$name) - 1L)
    expect_false(anyDuplicated(tab$name) > 0)
    expect_identical(tab$name[[1]], "converged")
    expect_identical(ketumo:::status_text(integer()), "")
    expect_identical(ketumo:::status_names(c(8L, 999L)), c("singular", NA))
})

test_that("the wrapper refuses arguments of the wrong kind", {
    z <- cbind(1:3 / 3)
    expect_error(wrapper_fit("KM", 1:3, c(1L, 0L), z), "same length")
    expect_error(.Call("ketumo_reference_fit", as.double(1:3), c(1L, 0L, 1L), 1:3 / 3, NULL, NULL,
                       0L, 1, 0, FALSE, PACKAGE = "ketumo"), "double matrix")
    expect_error(.Call("ketumo_reference_fit", as.double(1:3), c(1L, 0L, 1L), z, NULL, c(0, 1, 0),
                       2L, 1, 0, FALSE, PACKAGE = "ketumo"), "integer codes")
    expect_error(.Call("ketumo_reference_fit", as.double(1:3), c(1L, 0L, 1L), z, NULL, NULL,
                       0L, 1L, 0, FALSE, PACKAGE = "ketumo"), "double scalars")
})
