# Aggregated data: N simulated subjects (default 2e6; years of follow-up
# 1 to 20, age by decade, sex, stage 1 to 3) fitted one by one and
# collapsed by aggregate() into their distinct rows with weights = count,
# weights.type = "frequency": seconds of each step (medians of REPS runs),
# the largest differences of the coefficients (in standard errors) and of
# the standard errors (relative), and the standard errors of the same counts read as sampling
# weights over the frequency ones.
#   Rscript bench/frequency.R LIB [N] [REPS]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib"), .libPaths()))
n <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 2e6
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 3L
suppressPackageStartupMessages(library(ketumo))

set.seed(1)
d <- data.frame(age = sample(5:9, n, TRUE) * 10, sex = sample(c("F", "M"), n, TRUE),
                stage = sample(1:3, n, TRUE))
ev <- rexp(n, 0.02 * exp(0.02 * (d$age - 70) + 0.3 * d$stage))
ce <- rexp(n, 0.05)
d$years <- pmin(ceiling(pmin(ev, ce)), 20)
d$status <- ifelse(ev < ce & ev <= 20, sample(1:2, n, TRUE, prob = c(0.6, 0.4)), 0)
f <- Surv(years, status) ~ age + sex + stage

# the median seconds of reps calls of run() and its value
timed <- function(run)
{
    s <- numeric(reps)
    for (r in seq_len(reps)) s[r] <- system.time(value <- run())[["elapsed"]]
    list(seconds = median(s), value = value)
}
subjects <- timed(function() fgweight(f, data = d))
rows <- timed(function() aggregate(list(count = rep(1, n)),
                                   d[c("years", "status", "age", "sex", "stage")], sum))
fit <- timed(function() fgweight(f, data = rows$value, weights = count,
                                 weights.type = "frequency"))
t_subjects <- subjects$seconds
t_collapse <- rows$seconds
t_rows <- fit$seconds
subjects <- subjects$value
rows <- rows$value
fit <- fit$value
sampling <- fgweight(f, data = rows, weights = count)
cat(sprintf("%g subjects in %d rows\n", n, nrow(rows)))
cat(sprintf("fit of the subjects %.3f s; aggregate() %.3f s; fit of the rows %.4f s\n",
            t_subjects, t_collapse, t_rows))
cat(sprintf("largest difference: of the coefficients %.1e standard errors, of the standard errors %.1e of them\n",
            max(abs(coef(fit) - coef(subjects)) / subjects$se), max(abs(fit$se / subjects$se - 1))))
cat(sprintf("standard errors of the counts as sampling weights: %.2f-%.2f x\n",
            min(sampling$se / fit$se), max(sampling$se / fit$se)))
