# Peak memory of fgweight() per subject: a Kaplan-Meier fit (p = 3, the
# corrected variance) from an R data frame of time, status and three
# covariates, at 1e6 and 1e7 subjects, and at 1e8 with BENCH_HUGE=1.
# Each cell is a fresh R process.  Its data frame is built one column at a
# time without copies (36 bytes a subject: time 8, status 4, covariates
# 24); the peak resident memory of the process is reset once the frame
# is ready (/proc/self/clear_refs), so that the peak is that of the fit
# with the frame and R in memory, and "fit B/subj" is that peak less the
# memory before the call, per subject; "object B/subj" is what the fitted
# object keeps.  Times are in days, 1 to 3650 (few distinct times, as in
# a registry), or with BENCH_CONTINUOUS=1 continuous (every time distinct,
# a third of them event times: the per-event-time arrays then count too).
#   Rscript bench/memory.R LIB            the table
#   Rscript bench/memory.R LIB cell N     one cell, as the table runs it
# Environment: BENCH_HUGE=1 adds 1e8 (about 15 GB of memory at its peak;
# the machine must have it free), BENCH_CONTINUOUS=1 as above.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
continuous <- identical(Sys.getenv("BENCH_CONTINUOUS"), "1")

# A field of /proc/self/status in bytes.
proc_bytes <- function(field)
{
    line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
    1024 * as.double(gsub("[^0-9]", "", line))
}

# n subjects as a data frame without a copy of any column: the event of
# interest, a competing event and censoring a third each.
simulate_frame <- function(n)
{
    set.seed(1)
    cols <- list()
    cols$time <- if (continuous) rexp(n) else ceiling(3650 * runif(n))
    cols$status <- sample.int(3L, n, TRUE) - 1L
    for (v in c("x1", "x2", "x3")) cols[[v]] <- rnorm(n)
    structure(cols, class = "data.frame", row.names = c(NA_integer_, -as.integer(n)))
}

# One cell: the line of the table for n subjects.
cell <- function(n)
{
    suppressPackageStartupMessages(library(ketumo, lib.loc = lib))
    d <- simulate_frame(n)
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    before <- proc_bytes("VmRSS")
    seconds <- system.time(fit <- fgweight(Surv(time, status) ~ x1 + x2 + x3, data = d))[["elapsed"]]
    peak <- proc_bytes("VmHWM")
    object <- as.double(utils::object.size(unclass(fit)))
    cat(sprintf("%9.0e %9.1f %9.2f %9.2f %12.1f %14.1f %10d\n", n, seconds, as.double(object.size(d)) / 2^30,
                peak / 2^30, (peak - before) / n, object / n, nrow(fit$basehaz)))
}

if (length(args) >= 3L && args[[2L]] == "cell") {
    cell(as.numeric(args[[3L]]))
} else {
    sizes <- c(1e6, 1e7, if (identical(Sys.getenv("BENCH_HUGE"), "1")) 1e8)
    cat(sprintf("fgweight(), Kaplan-Meier censoring, p = 3, corrected variance; times %s\n",
                if (continuous) "continuous" else "in days 1-3650"))
    cat(sprintf("%9s %9s %9s %9s %12s %14s %10s\n", "n", "seconds", "data GB", "peak GB",
                "fit B/subj", "object B/subj", "event times"))
    for (n in sizes)
        system2(file.path(R.home("bin"), "Rscript"),
                c(shQuote(script), shQuote(lib), "cell", format(n, scientific = FALSE)))
}
