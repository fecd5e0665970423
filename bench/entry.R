# The cost of delayed entry at scale: fgweight() with Kaplan-Meier weights
# and the corrected variance (p = 3), the plain fit beside the same data
# with entry times, at 1e5, 1e6 and 1e7 subjects (or the sizes given),
# medians of alternating runs in one process (one run at 1e7, which needs
# about 6 GB).  Target: delayed entry at most 1.5 x the plain fit at each
# size.
#   Rscript bench/entry.R LIB [SIZES] [REPS]     SIZES e.g. "1e5,1e6,1e7"
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib"), .libPaths()))
sizes <- as.numeric(strsplit(if (length(args) >= 2L) args[[2L]] else "1e5,1e6,1e7", "[ ,]+")[[1L]])
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 3L
suppressPackageStartupMessages(library(ketumo))

# The data of bench/designs.R: entry uniform on (0, 2), the times after it.
simulate_entry <- function(n)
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

cat("fgweight(), Kaplan-Meier weights, corrected variance, p = 3: plain and delayed entry\n")
cat(sprintf("%-6s %9s %9s %8s %s\n", "n", "plain s", "entry s", "ratio", "target"))
for (n in sizes) {
    d <- simulate_entry(n)
    fits <- list(plain = function() fgweight(Surv(exit, status) ~ x1 + x2 + x3, data = d),
                 entry = function() fgweight(Surv(entry, exit, status) ~ x1 + x2 + x3, data = d))
    k <- if (n >= 1e7) 1L else reps
    times <- matrix(NA_real_, k, 2L, dimnames = list(NULL, names(fits)))
    for (r in seq_len(k))
        for (f in names(fits)) {
            invisible(gc())
            times[r, f] <- system.time(fits[[f]]())[["elapsed"]]
        }
    med <- apply(times, 2L, stats::median)
    ratio <- med[["entry"]] / med[["plain"]]
    cat(sprintf("%-6g %9.3f %9.3f %8.2f %s\n", n, med[["plain"]], med[["entry"]], ratio,
                if (ratio <= 1.5) "<= 1.5 met" else "<= 1.5 MISSED"))
    rm(d)
    invisible(gc())
}
