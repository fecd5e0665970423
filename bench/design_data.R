# The simulated data of the design benchmarks (bench/designs.R, entry.R,
# rows.R), sourced by each: n subjects with three covariates x1-x3, an
# entry time uniform on (0, 2) and an exit after it; about a third each
# censored (status 0), with the event of interest (1) and with a
# competing event (2).  The seed is set here, so that every benchmark
# draws the same data and a caller's later draws continue from them.
entry_frame <- function(n)
{
    set.seed(1)
    d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), x3 = runif(n))
    t1 <- rexp(n, 0.1 * exp(0.5 * d$x1 - 0.4 * d$x2))
    t2 <- rexp(n, 0.1 * exp(-0.3 * d$x1))
    tc <- rexp(n, 0.08)
    d$entry <- runif(n, 0, 2)
    d$exit <- d$entry + pmin(t1, t2, tc)
    d$status <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    d
}
