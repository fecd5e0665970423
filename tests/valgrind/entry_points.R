# Calls each of the four entry points through .C on small data sets, along
# every path a call can take (converged with and without the variance and
# its censoring correction, failures of the regression and of the censoring
# fit, stratum codes out of range, sizes below the preconditions, ties,
# unsorted times, non-finite covariates), for memcheck to watch.
#
#   Rscript tests/valgrind/entry_points.R LIB [all]
#
# With "all" it also runs a few hundred random data sets per entry point.
# Prints one line per entry point with the number of calls and converged
# fits; stops with an error when a call comes back malformed.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib"
all <- length(args) >= 2 && args[[2]] == "all"
library(ketumo, lib.loc = lib)

call_entry <- function(entry, time, cause, z, zc = NULL, strata = NULL, nstrata = 1L,
                       var_request = 1, skip_cens_corr = 0, n = length(time),
                       p = if (is.null(dim(z))) 0L else ncol(z),
                       pc = if (is.null(dim(zc))) 0L else ncol(zc)) {
    m <- max(n, 0L)
    # Covariates are row-major by subject.
    zz <- if (p > 0 && m > 0) as.single(t(z)) else single(0)
    zcc <- if (pc > 0 && m > 0) as.single(t(zc)) else single(0)
    common <- list(time = as.single(time), cause = as.integer(cause), z = zz)
    sizes <- list(n = as.integer(n), p = as.integer(p))
    outputs <- list(beta = single(max(p, 0)), beta_var = single(max(p, 0)),
                    event_time = single(m), cum_haz = single(m), cum_haz_se = single(m),
                    cum_haz_if = single(m * m), beta_if = single(m * max(p, 0)),
                    converged = 1L)
    flags <- list(var_request = as.single(var_request),
                  skip_cens_corr = as.single(skip_cens_corr))
    strat <- list(nstrata = as.integer(nstrata),
                  strata = as.integer(if (is.null(strata)) integer(m) else strata))
    a <- switch(entry,
        FGweight_KM = c(common, sizes, outputs, flags),
        FGweight_KM_Strata = c(common, sizes, outputs, strat, flags),
        FGweight_COX = c(common, list(zc = zcc), sizes, list(pc = as.integer(pc)), outputs,
                         list(cens_det_flag = as.single(1)), flags),
        FGweight_COX_Strata = c(common, list(zc = zcc), sizes, list(pc = as.integer(pc)),
                                outputs, list(cens_det_flag = as.single(1)), strat, flags))
    out <- capture.output(res <- do.call(.C, c(list(entry), unname(a), list(NAOK = TRUE, PACKAGE = "ketumo"))))
    stopifnot(length(res) == length(a), length(res[[1]]) == length(time))
    names(res) <- names(a)
    res$converged
}

simulate <- function(n, p, pc, nstrata, ties = FALSE) {
    t <- if (ties) sample(1:4, n, replace = TRUE) else rexp(n)
    o <- order(t)
    list(time = t[o], cause = sample(c(0, 1, 1, 2), n, replace = TRUE),
         z = matrix(rnorm(n * p), n, p), zc = matrix(rbinom(n * pc, 1, 0.5) + rnorm(n * pc) / 4, n, pc),
         strata = sample(0:(nstrata - 1), n, replace = TRUE), nstrata = nstrata)
}

run_cases <- function(entry, cases) {
    conv <- 0L
    for (d in cases) {
        extra <- d$extra
        d$extra <- NULL
        args <- c(list(entry, d$time, d$cause, d$z), list(zc = d$zc, strata = d$strata,
                  nstrata = d$nstrata), extra)
        if (!grepl("COX", entry)) args$zc <- NULL
        if (!grepl("Strata", entry)) { args$strata <- NULL; args$nstrata <- NULL }
        conv <- conv + (do.call(call_entry, args) != 0L)
    }
    cat(sprintf("%-20s %4d calls, %4d converged\n", entry, length(cases), conv))
}

set.seed(20261222)
entries <- c("FGweight_KM", "FGweight_KM_Strata", "FGweight_COX", "FGweight_COX_Strata")
for (entry in entries) {
    base <- simulate(40, 2, 2, 3)
    with_extra <- function(d, ...) { d$extra <- list(...); d }
    unsorted <- base; unsorted$time <- rev(base$time)
    nonfinite <- base; nonfinite$z[3, 1] <- Inf; nonfinite$z[5, 2] <- NaN
    unused <- base; unused$strata[unused$strata == 1] <- 0; unused$nstrata <- 4
    bad <- base; bad$strata[7] <- 9
    cases <- list(
        base,                                        # converged, variance with correction
        with_extra(base, skip_cens_corr = 1),        # without the correction
        with_extra(base, var_request = 0),           # no variance
        with_extra(base, var_request = NA),
        simulate(25, 1, 1, 2, ties = TRUE),          # heavy ties
        with_extra(base, p = 0L),                    # p = 0: regression fails
        with_extra(base, pc = 0L),                   # pc = 0: censoring fit fails
        with_extra(base, n = 0L),                    # sizes below the preconditions
        unsorted, nonfinite, unused, bad,
        within(simulate(15, 2, 1, 2), cause <- rep(0, 15)),  # all censored
        within(simulate(15, 2, 1, 2), cause <- rep(2, 15)),  # only competing events
        simulate(1, 1, 1, 1))
    if (all)
        for (i in 1:300) {
            n <- sample(c(1:12, 20, 50, 120), 1)
            cases[[length(cases) + 1]] <- with_extra(
                simulate(n, sample(0:4, 1), sample(0:3, 1), sample(1:4, 1), ties = runif(1) < 0.3),
                var_request = sample(c(1, 1, 0, NA), 1), skip_cens_corr = sample(c(0, 1), 1))
        }
    run_cases(entry, cases)
}
