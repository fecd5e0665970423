# Child R sessions for the tests of the engine's threads and interrupts:
# a failure that ended the process, or an interrupt, must not reach the
# session that runs the tests.

# Simulated competing-risks data of n subjects (times to 4 decimals):
# covariates x1, x2, a censoring covariate z1 and group g, entry times,
# case weights w and clusters id of about three.  Self-contained, so that
# a child session can run it.
thr_data <- function(n, seed = 1)
{
    set.seed(seed)
    x1 <- stats::rnorm(n)
    x2 <- stats::rbinom(n, 1, 0.5)
    z1 <- stats::rnorm(n)
    g <- sample(0:1, n, TRUE)
    t1 <- stats::rexp(n, 0.1 * exp(0.5 * x1 - 0.3 * x2))
    t2 <- stats::rexp(n, 0.1)
    cc <- stats::rexp(n, 0.08 * exp(0.4 * z1 + 0.3 * g))
    entry <- round(stats::runif(n, 0, 2), 4)
    tt <- pmin(t1, t2, cc)
    data.frame(time = pmax(round(tt + entry, 4), entry + 1e-4), entry = entry,
               status = ifelse(tt == t1, 1, ifelse(tt == t2, 2, 0)), x1, x2, z1, g,
               w = stats::runif(n, 0.2, 3), id = sample(max(1, n %/% 3), n, TRUE))
}

# A child session with ketumo loaded from the library this session loaded
# it from, survival attached, and thr_data(n) as `d` and, sorted by time,
# as `s` (the arrays the engine takes).
thr_session <- function(n)
{
    testthat::skip_if_not_installed("callr")
    make <- thr_data
    environment(make) <- globalenv()
    rs <- callr::r_session$new()
    rs$run(function(lib, make, n) {
        library(ketumo, lib.loc = lib)
        library(survival)
        d <<- make(n)
        s <<- d[order(d$time), ]
        invisible()
    }, list(dirname(find.package("ketumo")), make, n))
    rs
}
