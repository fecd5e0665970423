# One timing of the scalable engine, the reference engine or cmprsk::crr,
# in a fresh process so that the peak memory is its own.
#   Rscript bench/scalable.R LIB ENGINE MODEL N [SEED]
# ENGINE: scalable (inside the engine and through the R call),
#         fgweight (fgweight(..., engine = "scalable"), when available),
#         reference (the library's entry point), crr (Kaplan-Meier only).
# MODEL: km, km_strata, cox, cox_strata.  Data: p = 3 covariates, pc = 2
# censoring covariates, 4 strata, about a third each of censored, event of
# interest, competing event; variance with the censoring correction.
# Prints one line: engine model n seconds_engine seconds_total peak_MB.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]; engine <- args[2]; model <- args[3]; n <- as.numeric(args[4])
seed <- if (length(args) >= 5) as.integer(args[5]) else 1L
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(ketumo))

simulate <- function(n, seed) {
    set.seed(seed)
    Z <- cbind(rnorm(n), rbinom(n, 1, 0.4), runif(n))
    Zc <- cbind(rbinom(n, 1, 0.5), rnorm(n))
    strata <- sample.int(4L, n, replace = TRUE) - 1L
    t1 <- rexp(n, exp(0.5 * Z[, 1] - 0.4 * (Z[, 2] - 0.4) + 0.3 * (Z[, 3] - 0.5)))
    t2 <- rexp(n, exp(-0.3 * Z[, 1]))
    tc <- rexp(n, exp(0.4 * (Zc[, 1] - 0.5) - 0.3 * Zc[, 2]))
    time <- pmin(t1, t2, tc)
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    # float times, as the reference engine sees them
    time <- readBin(writeBin(time, raw(), size = 4), "double", size = 4, n = n)
    o <- order(time)
    list(time = time[o], cause = cause[o], Z = Z[o, ], Zc = Zc[o, ], strata = strata[o])
}
peak_mb <- function() {
    s <- readLines("/proc/self/status")
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE))) / 1024
}

# fgweight() beside its own engine, on a data frame in no particular
# order: three covariates, Kaplan-Meier censoring weights, the corrected
# variance, a third each of censored, event of interest and competing
# event.  ENGINE fgcall: scalable_fit() alone on the arrays prepare_fit()
# sorted for it; fglean: fgweight() on the frame; cifreg: mets::cifreg()
# on the frame.  Each is the first call of its kind in the process.
# Prints: engine model n seconds cpu_seconds object_MB peak_MB (cpu: user
# and system time of the process, steadier than the elapsed time on a
# loaded machine).
frame_data <- function(n, seed) {
    set.seed(seed)
    d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.5), x3 = runif(n))
    t1 <- rexp(n, exp(0.5 * d$x1))
    t2 <- rexp(n, 0.5)
    tc <- rexp(n, 0.4)
    d$time <- pmin(t1, t2, tc)
    d$status <- ifelse(tc < pmin(t1, t2), 0, ifelse(t1 < t2, 1, 2))
    d
}
if (engine %in% c("fgcall", "fglean", "cifreg")) {
    stopifnot(model == "km")
    df <- frame_data(n, seed)
    gc()
    size <- NA
    if (engine == "fgcall") {
        X <- as.matrix(df[c("x1", "x2", "x3")])
        pr <- ketumo:::prepare_fit(df$time, df$status, NULL, X, matrix(0, n, 0L), NULL, 1, 0,
                                   TRUE, TRUE)
        rm(X); gc()
        t0 <- proc.time()[["elapsed"]]
        c0 <- sum(proc.time()[c("user.self", "sys.self")])
        fit <- ketumo:::scalable_fit(pr$time, pr$code, pr$X)
    } else if (engine == "fglean") {
        t0 <- proc.time()[["elapsed"]]
        c0 <- sum(proc.time()[c("user.self", "sys.self")])
        fit <- fgweight(Surv(time, status) ~ x1 + x2 + x3, data = df)
    } else {
        suppressPackageStartupMessages(library(mets))
        t0 <- proc.time()[["elapsed"]]
        c0 <- sum(proc.time()[c("user.self", "sys.self")])
        fit <- mets::cifreg(Event(time, status) ~ x1 + x2 + x3, data = df, cause = 1,
                            propodds = NULL)
    }
    total <- proc.time()[["elapsed"]] - t0
    cpu <- sum(proc.time()[c("user.self", "sys.self")]) - c0
    if (engine == "fglean") size <- as.numeric(object.size(fit)) / 2^20
    cat(engine, model, format(n, scientific = FALSE), sprintf("%.2f", total),
        sprintf("%.2f", cpu), sprintf("%.1f", size), sprintf("%.0f", peak_mb()), "\n")
    quit(save = "no")
}

d <- simulate(n, seed)
cox <- model %in% c("cox", "cox_strata")
strat <- model %in% c("km_strata", "cox_strata")
Zc <- if (cox) d$Zc else NULL
st <- if (strat) d$strata else NULL
inside <- NA
t0 <- proc.time()[["elapsed"]]
if (engine == "scalable") {
    fit <- ketumo:::scalable_fit(d$time, d$cause, d$Z, Zc, st)
    stopifnot(fit$converged, !is.null(fit$beta_var))
    inside <- sum(fit$timing)
} else if (engine == "fgweight") {
    if (!"engine" %in% names(formals(fgweight))) { cat(engine, model, format(n, scientific = FALSE), "NA NA NA\n"); quit() }
    df <- data.frame(time = d$time, status = d$cause, z1 = d$Z[, 1], z2 = d$Z[, 2], z3 = d$Z[, 3],
                     c1 = d$Zc[, 1], c2 = d$Zc[, 2], g = d$strata)
    cens <- switch(model, km = ~ 1, km_strata = ~ strata(g), cox = ~ c1 + c2,
                   cox_strata = ~ c1 + c2 + strata(g))
    fit <- fgweight(Surv(time, status) ~ z1 + z2 + z3, data = df, censoring = cens,
                    engine = "scalable")
} else if (engine == "reference") {
    kind <- switch(model, km = "FGweight_KM", km_strata = "FGweight_KM_Strata",
                   cox = "FGweight_COX", cox_strata = "FGweight_COX_Strata")
    p <- 3L; nev <- length(unique(d$time[d$cause == 1]))
    a <- list(time = as.single(d$time), cause = d$cause, z = as.single(t(d$Z)))
    if (cox) a$zc <- as.single(t(d$Zc))
    a$n <- as.integer(n); a$p <- p
    if (cox) a$pc <- 2L
    a <- c(a, list(beta = single(p), beta_var = single(p), event_time = single(nev),
                   cum_haz = single(nev), cum_haz_se = single(nev),
                   cum_haz_if = single(n * nev), beta_if = single(n * p), converged = 1L))
    if (cox) a$cens_det_flag <- as.single(1)
    if (strat) a <- c(a, list(nstrata = 4L, strata = d$strata))
    a <- c(a, list(var_request = as.single(1), skip_cens_corr = as.single(0)))
    res <- do.call(.C, c(list(kind), a, list(PACKAGE = "ketumo")))
    stopifnot(res$converged == 1L)
} else if (engine == "crr") {
    stopifnot(model == "km")
    fit <- cmprsk::crr(d$time, d$cause, d$Z, failcode = 1, cencode = 0)
}
total <- proc.time()[["elapsed"]] - t0
cat(engine, model, format(n, scientific = FALSE), sprintf("%.2f", inside), sprintf("%.2f", total),
    sprintf("%.0f", peak_mb()), "\n")
