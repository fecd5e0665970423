# Monte Carlo of fgweight()'s censoring weights when the censoring depends
# on a confounder x that is not in the (marginal) regression: today's
# weights (cens.weights = "competing") against the weights of every
# subject in the risk set (cens.weights = "all").
#
#   Rscript bench/cens_weights_mc.R [lib] [replicates] [cores] [sizes] [censoring]
#
# lib the library holding ketumo (default build/lib), replicates per
# sample size (default 1000), cores for parallel::mclapply (default 4),
# sizes comma-separated (default 500,2000), censoring the censoring
# model's right-hand sides, separated by ";" (default "strata(x)").  Each
# replicate seeds the generator with its own number.  Prints a markdown
# table: for each censoring model, weights and size, the bias of the
# coefficient of trt, the empirical SD, the mean robust SE and the 95%
# Wald coverage (with its Monte Carlo standard error), over the
# replicates whose fit succeeded, and the failures.
#
# Data, from a marginal model that holds exactly, so that the truth is
# known: a randomised treatment trt ~ Bernoulli(1/2); the cause-1
# subdistribution of the Fine-Gray form
#   F1(t | trt) = 1 - (1 - p (1 - exp(-t)))^exp(beta trt),  p = 0.4, beta = 0.5,
# competing events (probability 1 - F1(inf | trt)) at rate exp(0.3 trt);
# then the confounder x ~ Bernoulli(plogis(2 - 3 T)) given the event
# time T, so that x marks the early failures and leaves the distribution
# of (T, cause) given trt, and with it beta, unchanged; censoring C ~
# Exp(0.05 + 1.5 x), independent of (T, cause) given (trt, x), and
# administrative censoring at time 4.  The marginal subdistribution log
# hazard ratio of trt is beta = 0.5 exactly.  Fitted:
# fgweight(Surv(time, status) ~ trt, censoring = ~ <censoring>,
# cens.weights = "competing" and "all") on the same sample.
args <- commandArgs(trailingOnly = TRUE)
arg <- function(k, default) if (length(args) >= k) args[[k]] else default
lib <- arg(1L, "build/lib")
reps <- as.integer(arg(2L, "1000"))
cores <- as.integer(arg(3L, "4"))
sizes <- as.integer(strsplit(arg(4L, "500,2000"), ",")[[1]])
censorings <- strsplit(arg(5L, "strata(x)"), ";")[[1]]
suppressPackageStartupMessages(library(ketumo, lib.loc = lib))

beta <- 0.5
p <- 0.4

simulate <- function(n, seed)
{
    set.seed(seed)
    trt <- stats::rbinom(n, 1, 0.5)
    r <- exp(beta * trt)
    F1inf <- 1 - (1 - p)^r
    cause <- ifelse(stats::runif(n) < F1inf, 1L, 2L)
    # cause 1: invert F1(t) / F1(inf) = u
    u <- stats::runif(n)
    t1 <- -log(1 - (1 - (1 - u * F1inf)^(1 / r)) / p)
    t2 <- stats::rexp(n, exp(0.3 * trt))
    T <- ifelse(cause == 1L, t1, t2)
    x <- stats::rbinom(n, 1, stats::plogis(2 - 3 * T))
    C <- pmin(stats::rexp(n, 0.05 + 1.5 * x), 4)
    data.frame(time = pmin(T, C), status = ifelse(T <= C, cause, 0L), trt = trt, x = x)
}

one <- function(seed, n, censoring)
{
    d <- simulate(n, seed)
    cf <- stats::as.formula(paste("~", censoring))
    fits <- lapply(c("competing", "all"), function(w)
        tryCatch(suppressMessages(suppressWarnings(
            fgweight(Surv(time, status) ~ trt, data = d, censoring = cf, cens.weights = w))),
            error = function(e) NULL))
    unlist(lapply(fits, function(f)
        if (is.null(f)) c(NA, NA) else c(unname(coef(f)), unname(sqrt(diag(vcov(f)))))))
}

rows <- list()
for (censoring in censorings) for (n in sizes) {
    t0 <- proc.time()[["elapsed"]]
    res <- do.call(rbind, parallel::mclapply(seq_len(reps), one, n = n, censoring = censoring,
                                             mc.cores = cores))
    secs <- proc.time()[["elapsed"]] - t0
    for (k in 1:2) {
        est <- res[, 2 * k - 1]
        se <- res[, 2 * k]
        ok <- is.finite(est) & is.finite(se)
        cover <- mean(abs(est[ok] - beta) <= stats::qnorm(0.975) * se[ok])
        rows[[length(rows) + 1L]] <- data.frame(
            censoring = censoring, weights = c("competing", "all")[k], n = n,
            bias = mean(est[ok]) - beta, mc_se_bias = stats::sd(est[ok]) / sqrt(sum(ok)),
            sd = stats::sd(est[ok]), mean_se = mean(se[ok]), coverage = cover,
            mc_se_cov = sqrt(cover * (1 - cover) / sum(ok)), failed = sum(!ok), seconds = secs)
    }
}
tab <- do.call(rbind, rows)
cat(sprintf("true beta %.2f, %d replicates\n\n", beta, reps))
cat("| censoring | weights | n | bias (MC se) | SD | mean SE | coverage (MC se) | failed |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) with(tab[i, ], cat(sprintf(
    "| ~ %s | %s | %d | %+.4f (%.4f) | %.4f | %.4f | %.3f (%.3f) | %d |\n",
    censoring, weights, n, bias, mc_se_bias, sd, mean_se, coverage, mc_se_cov, failed)))
cat(sprintf("\nseconds per setting: %s\n", paste(sprintf("%.0f", unique(tab$seconds)), collapse = ", ")))
