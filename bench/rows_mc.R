# Monte Carlo of a time-dependent exposure: bias, SD, mean se and 95 %
# coverage of beta (exposure x(t)) and gamma (z) for the fit on several
# rows per subject and for the naive fit on the values at entry.
#   Rscript bench/rows_mc.R LIB [REPS] [CORES]     (default 1000 replicates, 4 cores)
# The data follow a Fine-Gray model along the exposure path,
#   F1(t | x, z) = 1 - exp(-L1(t)),  dL1(t) = exp(beta x(t) + gamma z) dL10(t),
#   L10(t) = -log(1 - p (1 - exp(-t))),  p = 0.4,  beta = 0.5,  gamma = 0.3,
# z standard normal; x(t) = [t >= S], S = 0 for 30 % (exposed at entry),
# uniform on (0, 1) for 40 %, never for 30 %.  A cause 1 time solves
# L1(T) = -log(1 - U); the subjects without one (U above F1 at infinity)
# have a competing event at 1 + Exp(0.5), after every switch, so that the
# exposure's last value is its value from then on, the convention of the
# fit.  Censoring Exp(0.25 exp(0.5 z)) depends on z, so every fit takes a
# Cox censoring model on z.  With delayed entry each subject has an entry
# time uniform on (0, 0.5) and is observed only if its time is after it.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib"), .libPaths()))
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1000L
cores <- if (length(args) >= 3L) as.integer(args[[3L]]) else 4L
suppressPackageStartupMessages(library(ketumo))
truth <- c(x = 0.5, z = 0.3)
p <- 0.4

L10 <- function(t) -log(1 - p * (1 - exp(-t)))
L10_inverse <- function(y) -log(1 - (1 - exp(-pmin(y, L10(Inf)))) / p)

# One sample of n observed subjects in counting-process rows: id, tstart,
# tstop, status (0 censored, 1, 2), x on the row, z, and x0 the value at
# entry.
simulate_rows <- function(n, entry)
{
    m <- if (entry) ceiling(1.6 * n) else n
    z <- rnorm(m)
    kind <- sample(0:2, m, replace = TRUE, prob = c(0.3, 0.4, 0.3))
    S <- ifelse(kind == 0L, 0, ifelse(kind == 1L, runif(m), Inf))
    h <- -log(1 - runif(m)) * exp(-truth[["z"]] * z)
    before <- L10(pmin(S, 1e300))
    total <- ifelse(is.finite(S), before + exp(truth[["x"]]) * (L10(Inf) - before), L10(Inf))
    t1 <- ifelse(h < total,
                 ifelse(h <= before, L10_inverse(h),
                        L10_inverse(before + (h - before) * exp(-truth[["x"]]))), Inf)
    t2 <- ifelse(h < total, Inf, 1 + rexp(m, 0.5))
    cens <- rexp(m, 0.25 * exp(0.5 * z))
    time <- pmin(t1, t2, cens)
    status <- ifelse(cens <= pmin(t1, t2), 0L, ifelse(t1 < t2, 1L, 2L))
    start <- if (entry) runif(m, 0, 0.5) else numeric(m)
    keep <- which(time > start)[seq_len(n)]
    z <- z[keep]; S <- S[keep]; time <- time[keep]; status <- status[keep]; start <- start[keep]
    split <- S > start & S < time
    one <- data.frame(id = seq_len(n), tstart = start, tstop = ifelse(split, S, time),
                      status = ifelse(split, 0L, status), x = as.numeric(S <= start), z = z)
    two <- data.frame(id = which(split), tstart = S[split], tstop = time[split],
                      status = status[split], x = 1, z = z[split])
    d <- rbind(one, two)
    d <- d[order(d$id, d$tstart), ]
    d$x0 <- as.numeric(S <= start)[d$id]
    d
}

# The two fits' coefficients and se of one sample.
fit_sample <- function(n, entry)
{
    d <- simulate_rows(n, entry)
    rows <- fgweight(Surv(tstart, tstop, status) ~ x + z, data = d, id = id, censoring = ~ z)
    base <- d[!duplicated(d$id, fromLast = TRUE), ]
    naive <- if (entry)
        fgweight(Surv(tstart0, tstop, status) ~ x0 + z, censoring = ~ z,
                 data = transform(base, tstart0 = d$tstart[!duplicated(d$id)]))
    else fgweight(Surv(tstop, status) ~ x0 + z, data = base, censoring = ~ z)
    c(rows = unname(c(coef(rows), rows$se)), naive = unname(c(coef(naive), naive$se)))
}

summarise <- function(est, se, true)
    c(bias = mean(est) - true, sd = sd(est), se = mean(se),
      coverage = 100 * mean(abs(est - true) <= qnorm(0.975) * se))

lines <- character()
for (entry in c(FALSE, TRUE)) for (n in c(500L, 2000L)) {
    set.seed(20270105 + n + entry)
    seeds <- sample.int(.Machine$integer.max, reps)
    out <- parallel::mclapply(seeds, function(s) { set.seed(s); fit_sample(n, entry) },
                              mc.cores = cores)
    out <- do.call(rbind, out)
    for (fit in c("rows", "naive")) for (k in 1:2) {
        s <- summarise(out[, sprintf("%s%d", fit, k)], out[, sprintf("%s%d", fit, k + 2L)],
                       truth[[k]])
        lines <- c(lines, sprintf("| %s | %d | %s | %s | %+.4f | %.4f | %.4f | %.1f |",
                                  if (entry) "delayed" else "at 0", n,
                                  if (fit == "rows") "several rows" else "value at entry",
                                  names(truth)[k], s[["bias"]], s[["sd"]], s[["se"]],
                                  s[["coverage"]]))
    }
}
cat(sprintf("%d replicates; beta = %.1f (x(t)), gamma = %.1f (z); Cox censoring on z, corrected variance\n\n",
            reps, truth[[1L]], truth[[2L]]))
cat("| entry | n | fit | coefficient | bias | SD | mean se | coverage % |\n")
cat("|---|---:|---|---|---:|---:|---:|---:|\n")
cat(lines, sep = "\n")
cat("\n")
