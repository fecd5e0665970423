# The designs of a registry analysis at registry size: fgweight() with the
# corrected variance (p = 3) for each design beside the plain fit with the
# same censoring model, and beside the least a fit could cost (reading the
# inputs once and sorting the times once, as bench/scaling.R measures it).
#   Rscript bench/registry.R LIB [OUT]          the markdown table to stdout and OUT
#   Rscript bench/registry.R LIB cell DESIGN N  one measurement, as the table runs it
#   Rscript bench/registry.R LIB limit N        the limit line at N
# Each cell is a fresh R process; its seconds are the elapsed time of the
# fgweight() call, its MB the peak resident memory from the moment the data
# frame is ready (R and the data frame included).
# Environment:
#   REGISTRY_SIZES    sizes (default "1e5 1e6 1e7")
#   REGISTRY_DESIGNS  designs (default: all of `designs` below)
#   REGISTRY_CAP      time cap of a cell in seconds (default 300)
#   KETUMO_THREADS    passed on as options(ketumo.threads =) when set
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib")
.libPaths(c(lib, .libPaths()))
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))

# Simulated registry: three covariates, two censoring covariates, an entry
# age, 1000 centres, families of three; about a third each censored, event
# of interest and competing event.
registry_frame <- function(n, seed = 1)
{
    set.seed(seed)
    d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), x3 = runif(n),
                    c1 = rbinom(n, 1, 0.5), c2 = rnorm(n))
    t1 <- rexp(n, 0.1 * exp(0.5 * d$x1 - 0.4 * d$x2 + 0.3 * d$x3))
    t2 <- rexp(n, 0.1 * exp(-0.3 * d$x1))
    tc <- rexp(n, 0.08 * exp(0.4 * d$c1 - 0.3 * d$c2))
    d$entry <- runif(n, 0, 2)
    d$exit <- d$entry + pmin(t1, t2, tc)
    d$time <- d$exit - d$entry
    d$status <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    d$s4 <- sample.int(4L, n, replace = TRUE)
    d$s1000 <- sample.int(1000L, n, replace = TRUE)
    d$s10000 <- sample.int(10000L, n, replace = TRUE)
    d$family <- sample.int(max(1L, n %/% 3L), n, replace = TRUE)
    d
}

# Each design: its formula's response, its censoring model, extra
# arguments, and the plain fit it is set beside.
designs <- list(
    km = list(entry = FALSE, cens = ~ 1, plain = "km"),
    km_entry = list(entry = TRUE, cens = ~ 1, plain = "km"),
    km_cluster = list(entry = FALSE, cens = ~ 1, cluster = TRUE, plain = "km"),
    km_strata1e4 = list(entry = FALSE, cens = ~ strata(s10000), plain = "km"),
    cox = list(entry = FALSE, cens = ~ c1 + c2, plain = "cox"),
    cox_cluster = list(entry = FALSE, cens = ~ c1 + c2, cluster = TRUE, plain = "cox"),
    cox_entry = list(entry = TRUE, cens = ~ c1 + c2, plain = "cox"),
    cox_strata4 = list(entry = FALSE, cens = ~ c1 + c2 + strata(s4), plain = "cox"),
    cox_strata1000 = list(entry = FALSE, cens = ~ c1 + c2 + strata(s1000), plain = "cox_strata4"))

fit_design <- function(name, d)
{
    g <- designs[[name]]
    f <- if (g$entry) Surv(entry, exit, status) ~ x1 + x2 + x3 else Surv(time, status) ~ x1 + x2 + x3
    a <- list(f, data = d, censoring = g$cens)
    if (isTRUE(g$cluster)) a$cluster <- quote(family)
    fit <- do.call(ketumo::fgweight, a)
    stopifnot(fit$converged, all(is.finite(fit$se)))
    fit
}

peak_mb <- function()
{
    s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", s)) / 1024
}
reset_peak <- function() invisible(try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE))

measure_cell <- function(name, n)
{
    suppressPackageStartupMessages(library(ketumo))
    th <- Sys.getenv("KETUMO_THREADS")
    if (nzchar(th)) options(ketumo.threads = as.integer(th))
    d <- registry_frame(n)
    invisible(gc())
    reset_peak()
    t0 <- proc.time()[["elapsed"]]
    fit_design(name, d)
    cat("RESULT", sprintf("%.3f", proc.time()[["elapsed"]] - t0), sprintf("%.0f", peak_mb()), "\n")
}

measure_limit <- function(n)
{
    d <- registry_frame(n)
    cols <- d[c("time", "status", "x1", "x2", "x3")]
    invisible(gc())
    once <- function(f) {
        for (k in 2^(0:20)) {
            s <- system.time(for (j in seq_len(k)) f())[["elapsed"]]
            if (s >= 0.5) break
        }
        s / k
    }
    cat("LIMIT", sprintf("%.4f", once(function() for (x in cols) sum(x, 0)) +
                                 once(function() sort(d$time, method = "radix"))), "\n")
}

run_child <- function(what, limit)
{
    out <- suppressWarnings(system2("timeout", c("-s", "KILL", limit, "Rscript", script, lib, what),
                                    stdout = TRUE, stderr = FALSE))
    line <- grep("^(RESULT|LIMIT) ", out, value = TRUE)
    if (length(line) != 1L) return(NULL)
    as.numeric(strsplit(trimws(line), " +")[[1L]][-1L])
}

# One row of the table: design k at size nn from the cells' results res
# and the limit line lim.
table_row <- function(nn, k, res, lim)
{
    r <- res[[k]]
    if (is.null(r)) return(sprintf("| %s | %s | failed or over the cap | | | |", nn, k))
    plain <- designs[[k]]$plain
    p <- res[[plain]]
    ratio <- if (k == plain) "1" else if (is.null(p)) "" else sprintf("%.2f", r[1L] / p[1L])
    limit <- if (is.null(lim)) "" else sprintf("%.1f", r[1L] / lim[1L])
    sprintf("| %s | %s | %.2f | %.0f | %s | %s |", nn, k, r[1L], r[2L], ratio, limit)
}

if (length(args) >= 2L && args[[2L]] == "cell") {
    measure_cell(args[[3L]], as.numeric(args[[4L]]))
} else if (length(args) >= 2L && args[[2L]] == "limit") {
    measure_limit(as.numeric(args[[3L]]))
} else {
    out <- if (length(args) >= 2L) args[[2L]] else "build/registry.md"
    sizes <- as.numeric(strsplit(Sys.getenv("REGISTRY_SIZES", "1e5 1e6 1e7"), "[ ,]+")[[1L]])
    chosen <- strsplit(Sys.getenv("REGISTRY_DESIGNS", paste(names(designs), collapse = " ")),
                       "[ ,]+")[[1L]]
    cap <- Sys.getenv("REGISTRY_CAP", "300")
    rows <- character()
    for (n in sizes) {
        nn <- format(n, scientific = FALSE)
        lim <- run_child(c("limit", nn), cap)
        res <- list()
        for (k in chosen) {
            res[[k]] <- run_child(c("cell", k, nn), cap)
            message(k, " n = ", nn, ": ", paste(res[[k]], collapse = " "))
        }
        for (k in chosen) rows <- c(rows, table_row(nn, k, res, lim))
    }
    table <- c("| n | design | seconds | peak MB | / plain | / limit |",
               "|---:|---|---:|---:|---:|---:|", rows)
    writeLines(table)
    writeLines(table, out)
}
