# The cost of delayed entry at scale, and the Kaplan-Meier engine on
# threads: fgweight() with Kaplan-Meier weights and the corrected variance
# (p = 3), the plain fit beside the same data with entry times, at 1e5,
# 1e6 and 1e7 subjects (or the sizes given), on 1 and 8 threads
# (options(ketumo.threads), or the counts given), medians of alternating
# runs in one process (one run at 1e7, which needs about 6 GB).  Targets:
# delayed entry at most 1.5 x the plain fit at each size (on the most
# threads given), and the plain fit at 1e7 under 2 s on 8 threads.
#   Rscript bench/entry.R LIB [SIZES] [REPS] [THREADS]
#     SIZES e.g. "1e5,1e6,1e7", THREADS e.g. "1,8"
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib"), .libPaths()))
numbers <- function(k, default)
    as.numeric(strsplit(if (length(args) >= k) args[[k]] else default, "[ ,]+")[[1L]])
sizes <- numbers(2L, "1e5,1e6,1e7")
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 3L
threads <- numbers(4L, "1,8")
suppressPackageStartupMessages(library(ketumo))
# the engine's own seconds (censoring model, regression, variance) of the
# last fit, beside the seconds of fgweight()
engine_seconds <- 0
invisible(trace("scalable_fit", where = asNamespace("ketumo"), print = FALSE,
                exit = quote(engine_seconds <<- sum(returnValue()$timing))))

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))),
                 "design_data.R"))

cat("fgweight(), Kaplan-Meier weights, corrected variance, p = 3: plain and delayed entry\n")
cat(sprintf("%-6s %7s %9s %9s %9s %9s %8s %s\n", "n", "threads", "plain s", "engine",
            "entry s", "engine", "ratio", "target"))
for (n in sizes) {
    d <- entry_frame(n)
    fits <- list(plain = function() fgweight(Surv(exit, status) ~ x1 + x2 + x3, data = d),
                 entry = function() fgweight(Surv(entry, exit, status) ~ x1 + x2 + x3, data = d))
    k <- if (n >= 1e7) 1L else reps
    for (th in threads) {
        options(ketumo.threads = th)
        times <- engine <- matrix(NA_real_, k, 2L, dimnames = list(NULL, names(fits)))
        for (r in seq_len(k))
            for (f in names(fits)) {
                invisible(gc())
                times[r, f] <- system.time(fits[[f]]())[["elapsed"]]
                engine[r, f] <- engine_seconds
            }
        med <- apply(times, 2L, stats::median)
        eng <- apply(engine, 2L, stats::median)
        ratio <- med[["entry"]] / med[["plain"]]
        target <- if (th == max(threads)) {
            if (ratio <= 1.5) "entry <= 1.5 met" else "entry <= 1.5 MISSED"
        } else ""
        if (n >= 1e7 && th == 8)
            target <- paste0(target, if (med[["plain"]] < 2) "; plain < 2 s met" else
                                                              "; plain < 2 s MISSED")
        cat(sprintf("%-6g %7g %9.3f %9.3f %9.3f %9.3f %8.2f %s\n", n, th, med[["plain"]],
                    eng[["plain"]], med[["entry"]], eng[["entry"]], ratio, target))
    }
    rm(d)
    invisible(gc())
}
