# Time and peak memory of fgweight() (scalable engine, corrected variance,
# p = 3) with each censoring model from 10^4 to 10^7 subjects, beside the
# peers that fit the same model: mets::cifreg (Kaplan-Meier censoring,
# cens.model = ~ 1, and stratified, cens.model = ~ strata(g)), cmprsk::crr
# (Kaplan-Meier) and survival::finegray + coxph (Kaplan-Meier; robust
# variance by subject, without the censoring correction).  Not among them:
# crr(cengroup = g), whose weights across censoring groups give other
# coefficients (4e-3 apart at n = 500), and finegray's strata, which also
# stratify the baseline hazard.
#   Rscript bench/scaling.R LIB [OUT]     the markdown table to stdout and OUT
#                                         (default build/scaling.md)
#   Rscript bench/scaling.R LIB cell TOOL MODEL N [SEED]
#                                         one measurement, as the table runs it
#   Rscript bench/scaling.R LIB limit N [SEED]
#                                         the physical limit at N, as the table runs it
# TOOL: fgweight, cifreg, crr, finegray; MODEL: km, km_strata, cox, cox_strata.
# Each measurement is a fresh R process, stopped by timeout(1) at twice the
# cap.  Its seconds are the elapsed time of the fit call; its MB the peak
# resident memory from the moment the data frame is ready (R and the data
# frame included).  The data are simulate() of bench/scalable.R, the same
# for every tool: 3 covariates, 2 censoring covariates, 4 strata, about a
# third each censored, event of interest, competing event.
# Below the table, the physical limit at each size: the seconds to read the
# inputs once (sum every column of the data frame) and to sort the times
# once (sort(method = "radix")), in a fresh process each, beside
# fgweight's time with each censoring model and the ratio fit / (read +
# sort): the least a fit could cost, and how far above it the fit is.
# Before the first size, each series is measured at a quarter of it: the
# peers' coefficients there must agree with fgweight's (mets, finegray:
# 1e-8; crr, which stops at a gradient of 1e-6: 1e-5) or the peer is not
# timed, and the two times give the series' first exponent.  A size whose
# time, extrapolated from the last two measured sizes with their exponent
# (at least 1), is over the cap is printed as "skipped (predicted X s)",
# and so is one whose peak memory, extrapolated the same way, is over the
# memory cap ("skipped (predicted X MB)").
# Environment:
#   SCALING_SIZES   sizes, separated by blanks or commas (default "1e4 1e5 1e6 1e7")
#   SCALING_CAP     time cap of a cell in seconds (default 240)
#   SCALING_MEMORY_MB  memory cap of a cell (default 0.6 x the memory available at the start)
#   SCALING_MODELS  the rows' censoring models (default "km km_strata cox cox_strata")
#   SCALING_TOOLS   the tools measured (default "fgweight cifreg crr finegray";
#                   fgweight, the peers' reference, always)
#   SCALING_SEED    the seed of the simulated data (default 1)
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib")
.libPaths(c(lib, .libPaths()))
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))

# simulate(n, seed) as bench/scalable.R defines it, read from that script so
# that both benchmarks time the same data.
local({
    for (e in parse(file.path(dirname(script), "scalable.R")))
        if (is.call(e) && identical(e[[1L]], as.name("<-")) &&
            identical(e[[2L]], as.name("simulate")))
            eval(e, globalenv())
})

# The tools and the censoring models each fits: a tool absent from a
# model's list has a dash in that model's rows.
models <- list(fgweight = c("km", "km_strata", "cox", "cox_strata"), cifreg = c("km", "km_strata"),
               crr = "km", finegray = "km")
tolerance <- c(cifreg = 1e-8, crr = 1e-5, finegray = 1e-8)
labels <- c(km = "Kaplan-Meier", km_strata = "stratified KM", cox = "Cox",
            cox_strata = "stratified Cox")

# The words of environment variable `name` (blanks or commas between them).
env_words <- function(name, default)
{
    v <- Sys.getenv(name, default)
    strsplit(trimws(v), "[ ,]+")[[1L]]
}

# --- one measurement ------------------------------------------------------

# The simulated data as a data frame (time, status 0/1/2, z1-z3, censoring
# covariates c1 c2, stratum g, subject id).
sim_frame <- function(n, seed)
{
    d <- simulate(n, seed)
    data.frame(time = d$time, status = d$cause, z1 = d$Z[, 1], z2 = d$Z[, 2], z3 = d$Z[, 3],
               c1 = d$Zc[, 1], c2 = d$Zc[, 2], g = d$strata, id = seq_len(n))
}

# The fit of TOOL with censoring MODEL on the frame df; returns the three
# coefficients of z1, z2, z3.
fit_tool <- function(tool, model, df)
{
    strat <- model %in% c("km_strata", "cox_strata")
    if (tool == "fgweight") {
        cens <- switch(model, km = ~ 1, km_strata = ~ strata(g), cox = ~ c1 + c2,
                       cox_strata = ~ c1 + c2 + strata(g))
        fit <- ketumo::fgweight(Surv(time, status) ~ z1 + z2 + z3, data = df, censoring = cens,
                                engine = "scalable")
        stopifnot(fit$converged, all(is.finite(fit$se)))
        return(coef(fit))
    }
    if (tool == "cifreg") {
        fit <- mets::cifreg(Event(time, status) ~ z1 + z2 + z3, data = df, cause = 1,
                            cens.model = if (strat) ~ strata(g) else ~ 1, propodds = NULL)
        stopifnot(all(is.finite(fit$var)))
        return(coef(fit))
    }
    if (tool == "crr") {
        fit <- cmprsk::crr(df$time, df$status, as.matrix(df[c("z1", "z2", "z3")]), failcode = 1,
                           cencode = 0)
        stopifnot(fit$converged)
        return(fit$coef)
    }
    df$fs <- factor(df$status, 0:2, c("censored", "event", "competing"))
    fg <- survival::finegray(survival::Surv(time, fs) ~ z1 + z2 + z3 + id, data = df,
                             etype = "event")
    fit <- survival::coxph(survival::Surv(fgstart, fgstop, fgstatus) ~ z1 + z2 + z3, data = fg,
                           weights = fgwt, cluster = id)
    coef(fit)
}

# Peak resident memory of this process in MB, and its reset to the current
# resident size (Linux: 5 written to clear_refs).
peak_mb <- function()
{
    s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", s)) / 1024
}
reset_peak <- function() invisible(try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE))

# One cell: prints "RESULT seconds peak_MB beta1 beta2 beta3".
measure_cell <- function(tool, model, n, seed)
{
    suppressPackageStartupMessages({
        library(ketumo)
        if (tool == "cifreg") library(mets)
    })
    df <- sim_frame(n, seed)
    invisible(gc())
    reset_peak()
    t0 <- proc.time()[["elapsed"]]
    beta <- fit_tool(tool, model, df)
    secs <- proc.time()[["elapsed"]] - t0
    cat("RESULT", sprintf("%.3f", secs), sprintf("%.0f", peak_mb()),
        sprintf("%.17g", unname(beta)), "\n")
}

# The physical limit at n: prints "LIMIT read_seconds sort_seconds", each
# the time of one run in a batch repeated until it takes 0.5 s.
measure_limit <- function(n, seed)
{
    df <- sim_frame(n, seed)
    invisible(gc())
    elapsed <- function(f) {
        for (k in 2^(0:20)) {
            s <- system.time(for (j in seq_len(k)) f())[["elapsed"]]
            if (s >= 0.5) break
        }
        s / k
    }
    read <- elapsed(function() for (x in df) sum(x, 0))
    sorting <- elapsed(function() sort(df$time, method = "radix"))
    cat("LIMIT", sprintf("%.3e", read), sprintf("%.3e", sorting), "\n")
}

# --- the table -------------------------------------------------------------

# Runs one cell in a fresh process under a limit of `limit` seconds; returns
# list(secs, mb, beta) or list(note) when it was stopped or failed.
run_cell <- function(tool, model, n, seed, limit)
{
    cmd <- c("-s", "KILL", ceiling(limit), "Rscript", script, lib, "cell", tool, model,
             format(n, scientific = FALSE), seed)
    out <- suppressWarnings(system2("timeout", cmd, stdout = TRUE, stderr = TRUE))
    line <- grep("^RESULT ", out, value = TRUE)
    message(sprintf("%s %s n = %s: %s", tool, model, format(n, scientific = FALSE),
                    if (length(line) == 1L) sub("^RESULT ", "", line) else "stopped or failed"))
    if (length(line) == 1L) {
        v <- as.numeric(strsplit(trimws(line), " +")[[1L]][-1L])
        return(list(secs = v[1L], mb = v[2L], beta = v[-(1:2)]))
    }
    status <- attr(out, "status")
    if (!is.null(status) && status %in% c(124L, 137L))
        return(list(note = sprintf("skipped (over %.0f s)", limit)))
    message(tool, " ", model, " n = ", n, " failed:\n", paste(utils::tail(out, 5L), collapse = "\n"))
    list(note = "failed")
}

# The value (seconds, MB) a series predicts at size n from its measured
# values at sizes ns, by the power law through the last two, with an
# exponent of at least 1.
predict_power <- function(ns, values, n)
{
    k <- length(ns)
    e <- max(1, log(values[k] / values[k - 1L]) / log(ns[k] / ns[k - 1L]))
    values[k] * (n / ns[k])^e
}

# Why a series skips size n, or NULL to measure it: the time or the peak
# memory predicted from its measured cells (a data frame of n, secs, mb)
# over the limits (cap seconds, memory MB).
skip_note <- function(done, n, limits)
{
    secs <- predict_power(done$n, done$secs, n)
    mb <- predict_power(done$n, done$mb, n)
    if (secs > limits$cap) return(sprintf("skipped (predicted %.2g s)", secs))
    if (mb > limits$memory) return(sprintf("skipped (predicted %.0f MB)", mb))
    NULL
}

# The series of one tool and model over the sizes: a list of its pilot and
# its cells, one per size.  ref: fgweight's pilot coefficients, against
# which a peer is checked.
run_series <- function(tool, model, sizes, seed, limits, ref = NULL)
{
    pilot <- run_cell(tool, model, sizes[1L] / 4, seed, 2 * limits$cap)
    if (is.null(pilot$secs)) return(list(pilot = pilot, cells = rep(list(pilot), length(sizes))))
    if (!is.null(ref) && max(abs(pilot$beta - ref)) > tolerance[[tool]]) {
        note <- sprintf("not timed (coefficients differ by %.1e)", max(abs(pilot$beta - ref)))
        return(list(pilot = pilot, cells = rep(list(list(note = note)), length(sizes))))
    }
    done <- data.frame(n = sizes[1L] / 4, secs = max(pilot$secs, 1e-3), mb = pilot$mb)
    cells <- vector("list", length(sizes))
    stopped <- FALSE
    for (i in seq_along(sizes)) {
        note <- if (stopped) "skipped (a smaller size did not finish)"
                else if (i > 1L) skip_note(done, sizes[i], limits)
        if (!is.null(note)) {
            cells[i] <- list(list(note = note))
            next
        }
        cells[[i]] <- run_cell(tool, model, sizes[i], seed, 2 * limits$cap)
        stopped <- is.null(cells[[i]]$secs)
        if (!stopped)
            done <- rbind(done, data.frame(n = sizes[i], secs = max(cells[[i]]$secs, 1e-3),
                                           mb = cells[[i]]$mb))
    }
    list(pilot = pilot, cells = cells)
}

fmt_secs <- function(s) if (s >= 100) sprintf("%.0f", s) else formatC(s, digits = 3L, format = "fg", flag = "#")
fmt_ratio <- function(a, b)
    if (is.null(a) || is.null(b)) "" else formatC(a / b, digits = 2L, format = "fg", flag = "#")
fmt_n <- function(n)
    ifelse(log10(n) %% 1 == 0, sprintf("10^%g", log10(n)), formatC(n, format = "d", big.mark = ","))

# The markdown rows of one model: fgweight's seconds and MB, then each
# peer's seconds, MB and the ratio fgweight / peer.
table_rows <- function(model, sizes, series, tools)
{
    peers <- setdiff(tools, "fgweight")
    vapply(seq_along(sizes), function(i) {
        fg <- series[["fgweight"]][[model]]$cells[[i]]
        cols <- c(labels[[model]], fmt_n(sizes[i]), cell_cols(fg))
        for (p in peers) {
            s <- series[[p]][[model]]
            pc <- if (is.null(s)) NULL else s$cells[[i]]
            cols <- c(cols, cell_cols(pc), fmt_ratio(fg$secs, pc$secs))
        }
        paste0("| ", paste(cols, collapse = " | "), " |")
    }, "")
}
# The seconds and MB columns of a cell: a dash where the tool has no such
# censoring model, the note where it was not measured.
cell_cols <- function(cell)
{
    if (is.null(cell)) return(c("\u2014", ""))
    if (is.null(cell$secs)) return(c(cell$note, ""))
    c(fmt_secs(cell$secs), sprintf("%.0f", cell$mb))
}

# The lines of the physical-limit table: per size the seconds to read the
# inputs once and to sort the times once (fresh processes), then for each
# model fgweight's seconds and fit / (read + sort).
limit_lines <- function(sizes, series, models_run, seed)
{
    head <- c("n", "read once s", "sort once s",
              unlist(lapply(models_run, function(m) c(paste(labels[[m]], "fit s"), "fit / (read + sort)"))))
    rows <- vapply(seq_along(sizes), function(i) {
        cmd <- c(script, lib, "limit", format(sizes[i], scientific = FALSE), seed)
        out <- suppressWarnings(system2("Rscript", cmd, stdout = TRUE, stderr = TRUE))
        v <- as.numeric(strsplit(trimws(sub("^LIMIT ", "", grep("^LIMIT ", out, value = TRUE))), " +")[[1L]])
        message(sprintf("limit n = %s: read %.3g s, sort %.3g s", format(sizes[i], scientific = FALSE),
                        v[1L], v[2L]))
        cols <- c(fmt_n(sizes[i]), sprintf("%.3g", v[1L]), sprintf("%.3g", v[2L]))
        for (m in models_run) {
            fg <- series[["fgweight"]][[m]]$cells[[i]]
            cols <- c(cols, cell_cols(fg)[1L],
                      if (is.null(fg$secs)) "" else sprintf("%.3g", fg$secs / sum(v)))
        }
        paste0("| ", paste(cols, collapse = " | "), " |")
    }, "")
    c(paste0("| ", paste(head, collapse = " | "), " |"),
      paste0("|", paste(rep("---:", length(head)), collapse = "|"), "|"), rows)
}

# The largest coefficient difference of two cells, NA when either has none.
beta_diff <- function(a, b)
    if (is.null(a$beta) || is.null(b$beta)) NA_real_ else max(abs(a$beta - b$beta))

# The coefficients of each peer's measured cells (the pilot first) against
# fgweight's at the same size, one line per peer and model.
agreement_lines <- function(sizes, series, tools, models_run)
{
    lines <- character()
    for (p in setdiff(tools, "fgweight")) for (m in intersect(models_run, models[[p]])) {
        fg <- series[["fgweight"]][[m]]; s <- series[[p]][[m]]
        if (is.null(s)) next
        d <- mapply(beta_diff, c(list(s$pilot), s$cells), c(list(fg$pilot), fg$cells))
        ok <- !is.na(d)
        if (any(ok))
            lines <- c(lines, sprintf("- %s, %s: %s", p, labels[[m]],
                                      paste(fmt_n(c(sizes[1L] / 4, sizes)[ok]), sprintf("%.1e", d[ok]),
                                            collapse = ", ")))
    }
    lines
}

# The memory the system reports as available, in MB.
available_mb <- function()
{
    s <- grep("^MemAvailable", readLines("/proc/meminfo"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", s)) / 1024
}

# The machine, R, its BLAS, the threads and the current load, as one line.
machine_line <- function()
{
    cores <- parallel::detectCores()
    sprintf(paste("%d cores (nproc), %s, BLAS %s; fgweight's Cox pair sums on %d threads,",
                  "the peers single-threaded; load average %s"),
            cores, R.version.string, basename(extSoftVersion()[["BLAS"]]), min(cores, 8L),
            sub(".*load average: ", "", system("uptime", intern = TRUE)))
}

# Measures every series and writes the table with its header and the
# coefficient agreement to stdout and to `out`.
scaling_table <- function(out)
{
    sizes <- as.numeric(env_words("SCALING_SIZES", "1e4 1e5 1e6 1e7"))
    limits <- list(cap = as.numeric(Sys.getenv("SCALING_CAP", "240")),
                   memory = as.numeric(Sys.getenv("SCALING_MEMORY_MB", 0.6 * available_mb())))
    models_run <- env_words("SCALING_MODELS", "km km_strata cox cox_strata")
    tools <- union("fgweight", env_words("SCALING_TOOLS", "fgweight cifreg crr finegray"))
    seed <- as.integer(Sys.getenv("SCALING_SEED", "1"))
    before <- machine_line()
    series <- list()
    for (m in models_run) for (t in tools) if (m %in% models[[t]]) {
        ref <- if (t == "fgweight") NULL else series[["fgweight"]][[m]]$pilot$beta
        if (t != "fgweight" && is.null(ref)) next
        series[[t]][[m]] <- run_series(t, m, sizes, seed, limits, ref)
    }
    peers <- setdiff(tools, "fgweight")
    head <- c("censoring", "n", "fgweight s", "MB",
              unlist(lapply(peers, function(p) c(paste(p, "s"), "MB", paste0("fgweight / ", p)))))
    rows <- unlist(lapply(models_run, table_rows, sizes = sizes, series = series, tools = tools))
    text <- c(sprintf("Caps per cell: %g s, %.0f MB; seed %d.", limits$cap, limits$memory, seed),
              paste("Before:", before), paste("After: ", machine_line()), "",
              paste0("| ", paste(head, collapse = " | "), " |"),
              paste0("|", paste(rep("---:", length(head)), collapse = "|"), "|"), rows, "",
              "Largest coefficient difference from fgweight at each measured size:",
              agreement_lines(sizes, series, tools, models_run), "",
              "The physical limit: reading the inputs once and sorting the times once:", "",
              limit_lines(sizes, series, models_run, seed))
    writeLines(text)
    dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
    writeLines(text, out)
}

if (length(args) >= 2L && args[[2L]] == "cell") {
    measure_cell(args[[3L]], args[[4L]], as.numeric(args[[5L]]),
                 if (length(args) >= 6L) as.integer(args[[6L]]) else 1L)
} else if (length(args) >= 2L && args[[2L]] == "limit") {
    measure_limit(as.numeric(args[[3L]]), if (length(args) >= 4L) as.integer(args[[4L]]) else 1L)
} else {
    scaling_table(if (length(args) >= 2L) args[[2L]] else "build/scaling.md")
}
