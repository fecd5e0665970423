# Monte Carlo study of standardize(): the standardised cumulative
# incidence under each arm of a treatment and the risk difference, their
# bias, the empirical SD of the estimates, the mean of the influence-function
# standard errors and the coverage of the 95% intervals.
#
#   Rscript bench/standardize_mc.R [lib] [replicates] [cores] [sizes]
#
# lib the library holding ketumo (default build/lib), replicates per sample
# size (default 1000), cores for parallel::mclapply (default 4), sizes a
# comma-separated list (default 500,2000).  Each replicate seeds the
# generator with its own number, so the results do not depend on the
# number of cores.  Prints a markdown table.
#
# Data: treatment a ~ Bernoulli(1/2), x ~ N(0, 1), and the cause-1
# subdistribution of the Fine-Gray form
#   F1(t | a, x) = 1 - (1 - p (1 - exp(-t)))^exp(0.5 a + 0.5 x),  p = 0.3;
# a subject has cause 1 with probability F1(Inf | a, x), its time then
# drawn from F1(t | a, x) / F1(Inf | a, x), else a competing event at rate
# exp(0.3 a - 0.3 x).  Censoring: hazard 0.2 exp(0.4 x), ended at 3
# (censoring = ~ x, the Cox model of the censoring times).  The model
# fitted is the generating one, Surv(time, status) ~ a + x.  The truth,
#   Fbar(t | a) = E_x F1(t | a, x),  x ~ N(0, 1),
# is the integral over the normal density (integrate(), to 1e-11), and
# the difference Fbar(t | 1) - Fbar(t | 0), at t = 0.5 and 1.5.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else "build/lib"
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1000L
cores <- if (length(args) >= 3L) as.integer(args[[3L]]) else 4L
sizes <- if (length(args) >= 4L) as.integer(strsplit(args[[4L]], ",")[[1L]]) else c(500L, 2000L)
suppressPackageStartupMessages(library(ketumo, lib.loc = lib))

p <- 0.3
beta <- c(a = 0.5, x = 0.5)
times <- c(0.5, 1.5)

# F1(t | a, x) of the generating model.
true_F1 <- function(t, a, x) 1 - (1 - p * (1 - exp(-t)))^exp(beta[["a"]] * a + beta[["x"]] * x)

# The standardised incidence of arm a at time t over x ~ N(0, 1).
true_Fbar <- function(t, a)
    stats::integrate(function(x) true_F1(t, a, x) * stats::dnorm(x), -Inf, Inf,
                     rel.tol = 1e-11)$value

# A sample of n subjects (time, status 0/1/2, a, x).
simulate <- function(n)
{
    a <- stats::rbinom(n, 1, 0.5)
    x <- stats::rnorm(n)
    r <- exp(beta[["a"]] * a + beta[["x"]] * x)
    total <- 1 - (1 - p)^r
    cause1 <- stats::runif(n) < total
    u <- stats::runif(n)
    t1 <- -log(1 - (1 - (1 - u * total)^(1 / r)) / p)
    t2 <- stats::rexp(n, exp(0.3 * a - 0.3 * x))
    event <- ifelse(cause1, t1, t2)
    cens <- pmin(stats::rexp(n, 0.2 * exp(0.4 * x)), 3)
    data.frame(time = pmin(event, cens),
               status = ifelse(event <= cens, ifelse(cause1, 1L, 2L), 0L), a = a, x = x)
}

# One replicate: the estimates, standard errors and limits of Fbar(t | 0),
# Fbar(t | 1) and the difference at the times, in one named vector.
replicate_one <- function(seed, n)
{
    set.seed(seed)
    d <- simulate(n)
    fit <- fgweight(Surv(time, status) ~ a + x, data = d, censoring = ~ x)
    s <- standardize(fit, "a", times, data = d)
    dif <- s$contrasts[s$contrasts$type == "difference", ]
    tab <- rbind(data.frame(what = paste0("Fbar(", s$cif$time, "), a = ", s$cif$level),
                            est = s$cif$cif, se = s$cif$se, lower = s$cif$lower,
                            upper = s$cif$upper),
                 data.frame(what = paste0("difference at ", dif$time),
                            est = dif$estimate, se = dif$se, lower = dif$lower, upper = dif$upper))
    out <- unlist(tab[-1L])
    names(out) <- paste(rep(names(tab)[-1L], each = nrow(tab)), tab$what, sep = ":")
    out
}

truth <- c(vapply(c(0, 1), function(a) vapply(times, true_Fbar, 0, a = a), numeric(2L)))
truth <- c(truth, truth[3:4] - truth[1:2])
names(truth) <- c(paste0("Fbar(", times, "), a = ", rep(0:1, each = 2L)),
                  paste0("difference at ", times))

cat("| n | quantity | truth | bias | SD | mean SE | coverage (MC se) |\n")
cat("|---|---|---|---|---|---|---|\n")
for (n in sizes) {
    started <- proc.time()[["elapsed"]]
    res <- parallel::mclapply(seq_len(reps), function(r) tryCatch(replicate_one(r, n),
                                                                  error = function(e) NULL),
                              mc.cores = cores)
    ok <- !vapply(res, is.null, NA)
    M <- do.call(rbind, res[ok])
    for (q in names(truth)) {
        est <- M[, paste0("est:", q)]
        cover <- M[, paste0("lower:", q)] <= truth[[q]] & truth[[q]] <= M[, paste0("upper:", q)]
        cov <- mean(cover)
        cat(sprintf("| %d | %s | %.5f | %+.5f | %.5f | %.5f | %.1f%% (%.1f) |\n", n, q, truth[[q]],
                    mean(est) - truth[[q]], stats::sd(est), mean(M[, paste0("se:", q)]),
                    100 * cov, 100 * sqrt(cov * (1 - cov) / nrow(M))))
    }
    message(sprintf("n = %d: %d of %d replicates fitted, %.0f s", n, sum(ok), reps,
                    proc.time()[["elapsed"]] - started))
}
