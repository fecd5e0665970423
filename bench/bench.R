# Benchmarks of the four entry points against cmprsk::crr and
# survival::finegray + coxph on simulated competing-risks data.
#
#   Rscript bench.R time   LIB TIMES.csv        timings, one R process
#   Rscript bench.R one    LIB CONFIG N          one fit, for a memory probe
#   Rscript bench.R report TIMES.csv MEMORY.csv OUT.md
#
# Environment (time mode): BENCH_SIZES (default "500 1000 2000 4000 8000"),
# BENCH_MAX_N (drop larger sizes), BENCH_REPS (repetitions per size,
# default 5, 3 from n = 4000 on), BENCH_TIME_CAP (seconds, default 300: a
# configuration whose next run is predicted to exceed it is not run).

args <- commandArgs(trailingOnly = TRUE)
mode <- args[[1]]

env_num <- function(name, default) {
    v <- Sys.getenv(name, "")
    if (nzchar(v)) as.numeric(v) else default
}

# Sorted data with p = 3 covariates and about a third each censored, with
# the event of interest and with a competing event; the censoring hazard
# depends on two censoring covariates (the first regression covariate and
# a binary one), and the subjects fall into two strata.
simulate <- function(n, seed = 20240101 + n) {
    set.seed(seed)
    X <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, c("z1", "z2", "z3")))
    zb <- rbinom(n, 1, 0.5)
    t1 <- rexp(n, exp(0.5 * X[, 1] - 0.3 * X[, 3]))
    t2 <- rexp(n, exp(-0.4 * X[, 2]))
    tc <- rexp(n, exp(0.3 * X[, 1] + 0.4 * zb - 0.2))
    time <- pmin(t1, t2, tc)
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    strata <- rbinom(n, 1, 0.5)
    o <- order(time)
    list(n = n, time = time[o], cause = cause[o], X = X[o, , drop = FALSE],
         Zc = cbind(X[o, 1], zb[o]), strata = as.integer(strata[o]))
}

# One call of an entry point through .C, as an R wrapper would make it:
# single-precision arrays, outputs sized for the fit (only a token length
# when no variance is asked for), cum_haz_if n x (number of event times).
ketumo_fit <- function(d, variant, variance, correct = TRUE) {
    n <- d$n
    p <- ncol(d$X)
    nev <- if (variance) length(unique(d$time[d$cause == 1])) else 1L
    len <- if (variance) n else 1L
    common <- list(beta = single(p), beta_var = single(p), event_time = single(len),
                   cum_haz = single(len), cum_haz_se = single(len),
                   cum_haz_if = single(len * nev), beta_if = single(len * p),
                   converged = 1L)
    flags <- list(var_request = as.single(if (variance) 1 else 0),
                  skip_cens_corr = as.single(if (correct) 0 else 1))
    head <- list(as.single(d$time), as.integer(d$cause), as.single(t(d$X)))
    cox <- variant %in% c("COX", "COX_Strata")
    if (cox) head <- c(head, list(as.single(t(d$Zc))))
    sizes <- list(as.integer(n), as.integer(p))
    if (cox) sizes <- c(sizes, list(as.integer(ncol(d$Zc))))
    extra <- switch(variant,
                    KM = list(),
                    KM_Strata = list(2L, d$strata),
                    COX = list(cens_det_flag = as.single(1)),
                    COX_Strata = list(cens_det_flag = as.single(1), 2L, d$strata))
    fun <- paste0("FGweight_", variant)
    res <- do.call(.C, c(list(fun), head, sizes, common, extra, flags,
                         list(PACKAGE = "ketumo")))
    if (res$converged == 0) stop(fun, " did not converge at n = ", n)
    res$beta
}

crr_fit <- function(d, variance, cengroup = FALSE) {
    if (cengroup)
        cmprsk::crr(d$time, d$cause, d$X, cengroup = d$strata, variance = variance)$coef
    else
        cmprsk::crr(d$time, d$cause, d$X, variance = variance)$coef
}

finegray_fit <- function(d) {
    df <- data.frame(time = d$time, status = factor(d$cause, 0:2), d$X, id = seq_len(d$n))
    fg <- survival::finegray(survival::Surv(time, status) ~ z1 + z2 + z3 + id, data = df,
                             etype = "1")
    coef(survival::coxph(survival::Surv(fgstart, fgstop, fgstatus) ~ z1 + z2 + z3,
                         weights = fgwt, cluster = id, data = fg))
}

# name, what it runs, and what it is compared with
configs <- list(
    crr_fit = function(d) crr_fit(d, FALSE),
    crr_var = function(d) crr_fit(d, TRUE),
    crr_cg_fit = function(d) crr_fit(d, FALSE, TRUE),
    crr_cg_var = function(d) crr_fit(d, TRUE, TRUE),
    finegray = finegray_fit)
for (v in c("KM", "KM_Strata", "COX", "COX_Strata")) local({
    variant <- v
    configs[[paste0(variant, "_fit")]] <<- function(d) ketumo_fit(d, variant, FALSE)
    configs[[paste0(variant, "_var")]] <<- function(d) ketumo_fit(d, variant, TRUE)
    configs[[paste0(variant, "_uncorr")]] <<- function(d) ketumo_fit(d, variant, TRUE, FALSE)
})

load_ketumo <- function(lib) {
    suppressPackageStartupMessages(library(ketumo, lib.loc = lib))
    suppressPackageStartupMessages({ library(cmprsk); library(survival) })
}

if (mode == "time") {
    load_ketumo(args[[2]])
    out <- args[[3]]
    sizes <- as.integer(strsplit(Sys.getenv("BENCH_SIZES", "500 1000 2000 4000 8000"), " +")[[1]])
    sizes <- sizes[sizes <= env_num("BENCH_MAX_N", Inf)]
    cap <- env_num("BENCH_TIME_CAP", 300)
    rows <- list()
    history <- list()    # per configuration: sizes and medians so far
    for (n in sizes) {
        d <- simulate(n)
        reps <- env_num("BENCH_REPS", if (n >= 4000) 3 else 5)
        # Predicted time of one run from the growth seen so far (cubic
        # until two sizes are known), to keep hopeless runs out.
        run <- vapply(names(configs), function(cfg) {
            h <- history[[cfg]]
            if (is.null(h)) return(TRUE)
            if (any(is.na(h$t))) return(FALSE)
            k <- length(h$n)
            expo <- if (k >= 2) log(h$t[k] / h$t[k - 1]) / log(h$n[k] / h$n[k - 1]) else 3
            expo <- min(max(expo, 1), 3)
            h$t[k] * (n / h$n[k])^expo <= cap
        }, logical(1))
        times <- matrix(NA_real_, reps, length(configs), dimnames = list(NULL, names(configs)))
        # Alternate the configurations within each repetition, so that a
        # slow phase of the machine hits all of them alike.
        for (r in seq_len(reps)) for (cfg in names(configs)[run]) {
            gc(FALSE)
            times[r, cfg] <- system.time(configs[[cfg]](d))[["elapsed"]]
        }
        med <- apply(times, 2, median)
        for (cfg in names(configs)) {
            history[[cfg]] <- list(n = c(history[[cfg]]$n, n), t = c(history[[cfg]]$t, med[[cfg]]))
            rows[[length(rows) + 1]] <- data.frame(n = n, config = cfg, median = med[[cfg]],
                                                   reps = if (run[[cfg]]) reps else 0L)
        }
        cat(sprintf("n = %d done\n", n))
    }
    write.csv(do.call(rbind, rows), out, row.names = FALSE)
} else if (mode == "one") {
    # Only what the configuration needs, so that the peak is its own.
    if (startsWith(args[[3]], "crr")) suppressPackageStartupMessages(library(cmprsk))
    else if (args[[3]] == "finegray") suppressPackageStartupMessages(library(survival))
    else suppressPackageStartupMessages(library(ketumo, lib.loc = args[[2]]))
    d <- simulate(as.integer(args[[4]]))
    invisible(configs[[args[[3]]]](d))
} else if (mode == "report") {
    tm <- read.csv(args[[2]])
    mem <- if (file.exists(args[[3]])) read.csv(args[[3]]) else
        data.frame(n = integer(), config = character(), kb = numeric())
    out <- args[[4]]
    med <- function(n, cfg) tm$median[tm$n == n & tm$config == cfg]
    peak <- function(n, cfg) { x <- mem$kb[mem$n == n & mem$config == cfg]; if (length(x)) x[1] / 1024 else NA }
    fmt_t <- function(x) ifelse(is.na(x), "—", sprintf("%.3f", x))
    fmt_r <- function(x) ifelse(is.na(x), "—", sprintf("%.2f", x))
    fmt_m <- function(x) ifelse(is.na(x), "—", sprintf("%.0f", x))
    # the n x n work matrices each entry point allocates
    nmat <- c(KM = 3, KM_Strata = 3, COX = 4, COX_Strata = 3)
    ref_fit <- c(KM = "crr_fit", KM_Strata = "crr_cg_fit", COX = "crr_fit", COX_Strata = "crr_fit")
    ref_var <- c(KM = "crr_var", KM_Strata = "crr_cg_var", COX = "crr_var", COX_Strata = "crr_var")
    refs <- c(crr_fit = "crr fit", crr_var = "crr variance", crr_cg_fit = "crr(cengroup) fit",
              crr_cg_var = "crr(cengroup) variance", finegray = "finegray + coxph")
    ref_lines <- c(paste0("| n | ", paste(refs, collapse = " | "), " |"),
                   paste0("|---:|", strrep("---:|", length(refs))))
    lines <- c(
        "| n | variant | fit s | / crr fit | variance s | / crr | uncorrected s | / finegray+coxph | peak MB (variance) | / n×n work |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for (n in sort(unique(tm$n))) {
        ref_lines <- c(ref_lines, paste0("| ", n, " | ", paste(sprintf("%s s, %s MB", fmt_t(sapply(names(refs), function(r) med(n, r))),
                                                             fmt_m(sapply(names(refs), function(r) peak(n, r)))),
                                                     collapse = " | "), " |"))
        for (v in names(nmat)) {
            f <- med(n, paste0(v, "_fit")); va <- med(n, paste0(v, "_var")); u <- med(n, paste0(v, "_uncorr"))
            pk <- peak(n, paste0(v, "_var"))
            work <- nmat[[v]] * 4 * n^2 / 2^20
            lines <- c(lines, sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |", n, v,
                                      fmt_t(f), fmt_r(f / med(n, ref_fit[[v]])),
                                      fmt_t(va), fmt_r(va / med(n, ref_var[[v]])),
                                      fmt_t(u), fmt_r(u / med(n, "finegray")),
                                      fmt_m(pk), fmt_r(pk / work)))
        }
    }
    lines <- c(lines, "", "References (median time, peak memory):", "", ref_lines)
    info <- c(sprintf("Measured %s on %s (%d cores), R %s, cmprsk %s, survival %s.",
                      format(Sys.time(), "%Y-%m-%d"), Sys.info()[["nodename"]],
                      parallel::detectCores(), getRversion(), packageVersion("cmprsk"),
                      packageVersion("survival")),
              "",
              "Simulated data, p = 3, about a third each censored, with the event of interest and with a competing event; the Cox variants use pc = 2 censoring covariates on which the censoring depends, the stratified variants two strata.",
              "Times are medians of alternating runs in one R process, in seconds, for a `.C` call made as an R wrapper would make it. The KM and Cox variants are compared with `cmprsk::crr`, the stratified Kaplan-Meier variant with `crr(cengroup = )`; the uncorrected variance (`skip_cens_corr` = 1) with `survival::finegray` + `coxph` with a robust variance.",
              "Peak memory is the maximum resident size of one R process that loads only the package it needs and runs one fit (`/usr/bin/time -v`), R itself included; for ketumo it is that of the fit with the corrected variance; `/ n×n work` divides it by the 4 bytes × n² of each n × n work matrix of the entry point (three, four for `FGweight_COX`).",
              "— : not run (predicted to exceed the time cap) or not measured.", "")
    writeLines(c("# Benchmarks", "", info, lines), out)
    writeLines(lines)
}
