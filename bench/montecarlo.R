# Monte Carlo study of fgweight()'s robust standard errors with delayed
# entry and with inverse-probability-of-treatment weights.
#
#   Rscript bench/montecarlo.R [lib] [replicates] [cores] [sizes]
#
# lib the library holding ketumo (default build/lib), replicates per sample
# size (default 500), cores for parallel::mclapply (default 12), sizes a
# comma-separated list (default 500,2000).  Each replicate seeds the
# generator with its own number, so the results do not depend on the
# number of cores.  Prints a markdown table: for every setting, sample size
# and coefficient, the true value, the bias, the empirical SD of the
# estimates, the mean robust SE and the coverage of the 95% Wald interval
# (with its Monte Carlo standard error), over the replicates whose fit
# succeeded; IQR / 1.349 is the spread of the bulk of the estimates, which
# a few extreme ones (early competing events with a tiny estimated entry
# distribution) do not move.
#
# Data: the cause-1 subdistribution of the Fine-Gray form
#   F1(t | z) = 1 - (1 - p (1 - exp(-t)))^exp(z'beta),  p = 0.4,
# competing events at rate exp(z'beta2) given cause 2.
#   truncation  g ~ Bernoulli(1/2), x ~ N(0, 1), beta = (0.5, -0.5); entry
#               L ~ U(0, 0.4) when g = 0, U(0, 1.2) when g = 1; censoring
#               C independent of (T, L) given the covariates; a subject is
#               sampled when L < min(T, C), until n are.  Censoring either
#               by group (hazard 0.25 or 0.5: censoring = ~ strata(g)) or a
#               Cox model in x with a baseline by group (hazard
#               (0.25 or 0.5) exp(0.5 x): censoring = ~ x + strata(g)).  The
#               entry times are independent of the exit given g, so the
#               truncation distribution is estimated within the strata of g.
#               Fitted with the entry (Surv(entry, exit, status)) and
#               ignoring it (Surv(exit, status)) on the same sample.
#   iptw        x ~ N(0, 1), treatment a ~ Bernoulli(plogis(-0.2 + 0.8 x)),
#               conditional beta = (a 0.5, x 0.6), censoring hazard
#               0.3 exp(0.4 x); fgweight(Surv(exit, status) ~ a, propensity =
#               ps, censoring = ~ x) with ps the logistic regression of a on
#               x, whose weights are 1 / e or 1 / (1 - e) for the fitted
#               propensity e.  The target is the marginal
#               subdistribution log hazard ratio of a randomised treatment:
#               the root of the limiting score equation (true_marginal()).
#               The marginal model does not hold (the two arms'
#               subdistribution hazards are not proportional), so that
#               root depends on the censoring, which weights the score over
#               time (0.4496 without censoring, 0.4620 with this one; a
#               fit of 10^6 subjects with the true weights gives 0.4619).
#               Its variance accounts for the estimation of the propensity
#               model; the same fit with those weights given as `weights`
#               treats them as known, the fit with the weights of the true
#               propensity shows the variance where they are, and the fit
#               without weights the confounding.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[1L] else "build/lib"
replicates <- if (length(args) >= 2L) as.integer(args[2L]) else 500L
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 12L
sizes <- if (length(args) >= 4L) as.integer(strsplit(args[4L], ",")[[1L]]) else c(500L, 2000L)
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(ketumo); library(survival) })

p_cause1 <- 0.4
beta_trunc <- c(g = 0.5, x = -0.5)
beta_iptw <- c(a = 0.5, x = 0.6)
iptw_censoring <- function(x) 0.3 * exp(0.4 * x)

# Times and causes of the Fine-Gray form: cause 1 with probability
# 1 - (1 - p)^exp(lp1), its time by inverting F1(t) / F1(Inf); cause 2
# exponential with rate exp(lp2).
fg_times <- function(lp1, lp2, p = p_cause1)
{
    n <- length(lp1)
    r <- exp(lp1)
    total <- 1 - (1 - p)^r
    first <- runif(n) < total
    u <- runif(n)
    t1 <- -log(1 - (1 - (1 - u * total)^(1 / r)) / p)
    list(time = ifelse(first, t1, rexp(n, exp(lp2))), cause = ifelse(first, 1, 2))
}

# A left-truncated sample of n subjects (see the header); cox_censoring
# makes the censoring hazard depend on x as well as on g.
sim_truncated <- function(n, cox_censoring)
{
    out <- NULL
    while (is.null(out) || nrow(out) < n) {
        m <- 3L * n
        g <- rbinom(m, 1, 0.5)
        x <- rnorm(m)
        ft <- fg_times(beta_trunc[["g"]] * g + beta_trunc[["x"]] * x, 0.3 * x)
        cens <- rexp(m, c(0.25, 0.5)[g + 1] * if (cox_censoring) exp(0.5 * x) else 1)
        entry <- runif(m, 0, c(0.4, 1.2)[g + 1])
        exit <- pmin(ft$time, cens)
        d <- data.frame(g, x, entry, exit, status = ifelse(cens < ft$time, 0, ft$cause))
        out <- rbind(out, d[entry < exit, ])
    }
    out[seq_len(n), ]
}

# A confounded treatment with propensity-score weights (see the header).
sim_iptw <- function(n)
{
    x <- rnorm(n)
    a <- rbinom(n, 1, plogis(-0.2 + 0.8 * x))
    ft <- fg_times(beta_iptw[["a"]] * a + beta_iptw[["x"]] * x, 0.2 * x)
    cens <- rexp(n, iptw_censoring(x))
    ps <- fitted(glm(a ~ x, family = binomial))
    known <- plogis(-0.2 + 0.8 * x)
    data.frame(a, x, exit = pmin(ft$time, cens), status = ifelse(cens < ft$time, 0, ft$cause),
               w = ifelse(a == 1, 1 / ps, 1 / (1 - ps)),
               w_known = ifelse(a == 1, 1 / known, 1 / (1 - known)))
}

# The marginal log subdistribution hazard ratio of a treatment given at
# random to half of the population, under the censoring of sim_iptw(): the
# root in b of the limiting score
#   integral (1 - e(t)) dD_1(t) - integral e(t) dD_0(t),
#   e(t) = exp(b) R_1(t) / (R_0(t) + exp(b) R_1(t)),
# with R_a(t) = E_x[G(t | x) (1 - F1(t | a, x))] the censoring-weighted
# subdistribution risk set of arm a (the competing subjects' weights
# restore G(t | x) for them) and dD_a(t) = E_x[G(t | x) dF1(t | a, x)] its
# observed events; `censored = FALSE` sets G to 1.  On the scale
# s = 1 - exp(-t), G(t | x) = (1 - s)^rate(x); midpoint rule in s, the
# normal density on a fine grid in x.
true_marginal <- function(censored = TRUE)
{
    s <- (seq_len(4000) - 0.5) / 4000
    xg <- seq(-8, 8, length.out = 801)
    px <- dnorm(xg) / sum(dnorm(xg))
    G <- if (censored) outer(1 - s, iptw_censoring(xg), `^`) else 1
    arm <- function(a) {
        r <- exp(beta_iptw[["a"]] * a + beta_iptw[["x"]] * xg)
        surv <- outer(1 - p_cause1 * s, r, `^`)
        dens <- sweep(surv / (1 - p_cause1 * s), 2, r * p_cause1, `*`)
        list(R = drop((G * surv) %*% px), f = drop((G * dens) %*% px) / length(s))
    }
    a0 <- arm(0)
    a1 <- arm(1)
    score <- function(b) {
        e <- exp(b) * a1$R / (a0$R + exp(b) * a1$R)
        sum((1 - e) * a1$f) - sum(e * a0$f)
    }
    uniroot(score, c(-2, 2), tol = 1e-12)$root
}

# One fit's coefficients and robust standard errors (NA when it fails).
estimates <- function(expr, names)
{
    fit <- tryCatch(expr, error = function(e) NULL)
    if (is.null(fit)) return(c(setNames(rep(NA_real_, length(names)), names),
                               setNames(rep(NA_real_, length(names)), paste0("se_", names))))
    c(coef(fit)[names], setNames(fit$se[names], paste0("se_", names)))
}

# One replicate at sample size n: a named list of estimate vectors, one per
# setting.
replicate_once <- function(r, n)
{
    set.seed(100000L * n + r)
    out <- list()
    for (cox in c(FALSE, TRUE)) {
        d <- sim_truncated(n, cox)
        cens <- if (cox) ~ x + strata(g) else ~ strata(g)
        tag <- if (cox) "censoring ~ x + strata(g)" else "censoring ~ strata(g)"
        out[[paste("entry handled,", tag)]] <-
            estimates(fgweight(Surv(entry, exit, status) ~ g + x, data = d, censoring = cens),
                      c("g", "x"))
        out[[paste("entry ignored,", tag)]] <-
            estimates(fgweight(Surv(exit, status) ~ g + x, data = d, censoring = cens), c("g", "x"))
    }
    d <- sim_iptw(n)
    ps <- glm(a ~ x, family = binomial, data = d)
    out[["IPTW, estimated propensity (propensity = ps), censoring ~ x"]] <-
        estimates(fgweight(Surv(exit, status) ~ a, data = d, propensity = ps, censoring = ~ x), "a")
    out[["IPTW, estimated propensity taken as known (weights =), censoring ~ x"]] <-
        estimates(fgweight(Surv(exit, status) ~ a, data = d, weights = w, censoring = ~ x), "a")
    out[["IPTW, true propensity, censoring ~ x"]] <-
        estimates(fgweight(Surv(exit, status) ~ a, data = d, weights = w_known, censoring = ~ x), "a")
    out[["no weights (confounded), censoring ~ x"]] <-
        estimates(fgweight(Surv(exit, status) ~ a, data = d, censoring = ~ x), "a")
    out
}

# The rows of the table for one setting and size.
summarise <- function(setting, n, reps, truth)
{
    est <- do.call(rbind, lapply(reps, `[[`, setting))
    ok <- stats::complete.cases(est)
    est <- est[ok, , drop = FALSE]
    do.call(rbind, lapply(names(truth), function(b) {
        th <- truth[[b]]
        covered <- abs(est[, b] - th) <= qnorm(0.975) * est[, paste0("se_", b)]
        cover <- mean(covered)
        data.frame(setting = setting, n = n, coef = b, true = th,
                   bias = mean(est[, b]) - th, sd = sd(est[, b]),
                   robust_sd = stats::IQR(est[, b]) / (2 * qnorm(0.75)),
                   se = mean(est[, paste0("se_", b)]), coverage = 100 * cover,
                   mc_se = 100 * sqrt(cover * (1 - cover) / nrow(est)),
                   fits = sprintf("%d/%d", nrow(est), length(ok)))
    }))
}

marginal <- true_marginal()
truth <- function(setting)
    if (grepl("^entry", setting)) beta_trunc else c(a = marginal)

started <- Sys.time()
rows <- NULL
for (n in sizes) {
    reps <- parallel::mclapply(seq_len(replicates), replicate_once, n = n,
                               mc.cores = cores, mc.preschedule = FALSE)
    failed <- vapply(reps, inherits, NA, "try-error")
    if (any(failed)) stop("replicates failed: ", conditionMessage(attr(reps[[which(failed)[1L]]], "condition")))
    for (setting in names(reps[[1L]]))
        rows <- rbind(rows, summarise(setting, n, reps, truth(setting)))
}

cat(sprintf("%d replicates per size, %d cores, %.0f s; true marginal log SHR of a: %.6f\n\n",
            replicates, cores, as.numeric(difftime(Sys.time(), started, units = "secs")), marginal))
cat("| setting | n | coef | true | bias | emp. SD | IQR / 1.349 | mean SE | coverage % (MC SE) | fits |\n")
cat("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(rows))) with(rows[i, ], cat(sprintf(
    "| %s | %d | %s | %.3f | %.4f | %.4f | %.4f | %.4f | %.2f (%.2f) | %s |\n",
    setting, n, coef, true, bias, sd, robust_sd, se, coverage, mc_se, fits)))
