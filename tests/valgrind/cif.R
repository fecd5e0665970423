# Runs cif() on small data sets for memcheck to watch Gray's test in
# src/cif.cpp: two and four groups, strata, a single event time, a group
# never at risk with the others, tied events, the weights rho = 0, 1, 2,
# and the designs without the test (weights, delayed entry, joined rows).
#
#   Rscript tests/valgrind/cif.R LIB
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib"
library(ketumo, lib.loc = lib)

set.seed(5)
simulate <- function(n, groups, ties = FALSE) {
    time <- rexp(n)
    if (ties) time <- ceiling(time * 4) / 4
    data.frame(time = time, status = sample(0:2, n, replace = TRUE),
               arm = sample(letters[seq_len(groups)], n, replace = TRUE),
               site = sample(1:2, n, replace = TRUE), w = runif(n, 0.5, 2), entry = runif(n, 0, 0.2))
}
quiet <- function(expr) suppressWarnings(expr)
calls <- 0L
for (d in list(simulate(30, 2), simulate(60, 4, ties = TRUE), simulate(8, 3))) {
    for (rho in c(0, 1, 2)) {
        quiet(cif(Surv(time, status) ~ arm, data = d, rho = rho))
        quiet(cif(Surv(time, status) ~ arm, data = d, strata = site, rho = rho))
        calls <- calls + 2L
    }
    quiet(cif(Surv(time, status) ~ arm, data = d, weights = w))
    quiet(cif(Surv(entry, entry + time, status) ~ arm, data = d, weights = w))
    calls <- calls + 2L
}
one_time <- data.frame(time = c(1, 1, 2, 3), status = c(1, 2, 0, 0), arm = c("a", "b", "a", "b"))
invisible(quiet(cif(Surv(time, status) ~ arm, data = one_time)))
apart <- data.frame(time = c(1, 2, 3, 10, 11), status = c(1, 1, 0, 1, 0), arm = c("a", "a", "a", "b", "b"))
invisible(quiet(cif(Surv(time, status) ~ arm, data = apart)))
rows <- data.frame(id = c(1, 1, 2, 3, 3), a = c(0, 1, 0, 0, 2), b = c(1, 3, 2, 2, 4),
                   s = c(0, 1, 2, 0, 1), arm = c("a", "a", "b", "a", "a"))
invisible(quiet(cif(Surv(a, b, s) ~ arm, data = rows, id = id)))
cat(sprintf("cif() memcheck: %d fits\n", calls + 3L))
