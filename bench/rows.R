# The cost of several rows per subject: fgweight() with Kaplan-Meier
# weights and the corrected variance (p = 3) on SUBJECTS subjects whose
# follow-up is split into ROWS rows each, a covariate changing at every
# split (fgweight(Surv(tstart, tstop, status) ~ ..., id = id)), against
# the fit of as many one-row subjects with delayed entry
# (Surv(entry, exit, status)), the same number of rows.  Each data set is
# made, timed (medians of REPS runs, one at 1e7 rows) and removed before
# the next, so that one is in memory at a time (about 6 GB at 1e7 rows);
# the peak memory of each fit is R's maximum after gc(reset = TRUE).
# Target: the rows at most 1.5 x the one-row fit.
#   Rscript bench/rows.R LIB [SUBJECTS] [ROWS] [REPS]    default 2e6 5 3
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib"), .libPaths()))
subjects <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 2e6
per <- if (length(args) >= 3L) as.integer(args[[3L]]) else 5L
reps <- if (length(args) >= 4L) as.integer(args[[4L]]) else 3L
suppressPackageStartupMessages(library(ketumo))

# One-row subjects with delayed entry: the data of bench/design_data.R.
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))),
                 "design_data.R"))

# The subjects of entry_frame(m) from time 0, each split into k rows at
# evenly spaced times, x1 moving by a normal step at each split, the
# rows in shuffled order.
split_rows <- function(m, k)
{
    s <- entry_frame(m)
    id <- rep(seq_len(m), each = k)
    part <- rep(seq_len(k), m)
    tstop <- s$exit[id] * part / k
    d <- data.frame(id = id, tstart = c(0, tstop[-length(tstop)]), tstop = tstop,
                    status = ifelse(part == k, s$status[id], 0L),
                    x1 = s$x1[id] + 0.3 * stats::rnorm(length(id)) * (part > 1),
                    x2 = s$x2[id], x3 = s$x3[id])
    d$tstart[part == 1L] <- 0
    d[sample(nrow(d)), ]
}

# Median seconds over k runs of fit(), and the peak memory (MB) of one.
timed <- function(fit, k)
{
    invisible(gc(reset = TRUE))
    before <- sum(gc()[, "max used"] * c(56, 8)) / 2^20
    secs <- vapply(seq_len(k), function(r) {
        invisible(gc())
        system.time(fit())[["elapsed"]]
    }, 0)
    peak <- sum(gc()[, "max used"] * c(56, 8)) / 2^20
    c(seconds = stats::median(secs), mb = peak - before)
}

n <- subjects * per
k <- if (n >= 1e7) 1L else reps
cat(sprintf("fgweight(), Kaplan-Meier weights, corrected variance, p = 3; %g rows\n", n))
d <- entry_frame(n)
plain <- timed(function() fgweight(Surv(entry, exit, status) ~ x1 + x2 + x3, data = d), k)
rm(d)
invisible(gc())
d <- split_rows(subjects, per)
rows <- timed(function() fgweight(Surv(tstart, tstop, status) ~ x1 + x2 + x3, data = d, id = id), k)
rm(d)
ratio <- rows[["seconds"]] / plain[["seconds"]]
cat(sprintf("%-44s %9s %9s\n", "", "seconds", "peak MB"))
cat(sprintf("%-44s %9.2f %9.0f\n", sprintf("%g one-row subjects, delayed entry", n),
            plain[["seconds"]], plain[["mb"]]))
cat(sprintf("%-44s %9.2f %9.0f\n", sprintf("%g subjects in %g rows (id)", subjects, n),
            rows[["seconds"]], rows[["mb"]]))
cat(sprintf("ratio %.2f: %s\n", ratio, if (ratio <= 1.5) "<= 1.5 met" else "<= 1.5 MISSED"))
