# Helpers of the scalable-engine tests: a minimal .C call of the reference
# (single-precision) library, data simulators, and the comparison of the
# two engines' results.

# Doubles rounded to the nearest 32-bit float, so that both engines see the
# same numbers (and the same ties).
sc_float <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double",
                                size = 4, n = length(x))

# The reference fit of sorted data.  kind: "km", "km_strata", "cox",
# "cox_strata".  Returns double vectors; the influence matrices are n x p
# and n x nevtime.
sc_reference <- function(kind, time, cause, Z, Zc = NULL, strata = NULL, correction = TRUE)
{
    Z <- as.matrix(Z)
    n <- length(time)
    p <- ncol(Z)
    cox <- kind %in% c("cox", "cox_strata")
    st <- kind %in% c("km_strata", "cox_strata")
    args <- list(time = as.single(time), cause = as.integer(cause), z = as.single(t(Z)))
    if (cox) args$zc <- as.single(t(as.matrix(Zc)))
    args$n <- as.integer(n)
    args$p <- as.integer(p)
    if (cox) args$pc <- as.integer(ncol(as.matrix(Zc)))
    nev <- length(unique(time[cause == 1]))
    args <- c(args, list(beta = as.single(rep(NA, p)), beta_var = as.single(rep(NA, p)),
                         event_time = as.single(rep(NA, nev)), cum_haz = as.single(rep(NA, nev)),
                         cum_haz_se = as.single(rep(NA, nev)),
                         cum_haz_if = as.single(rep(NA, n * nev)),
                         beta_if = as.single(rep(NA, n * p)), converged = 1L))
    if (cox) args$cens_det_flag <- as.single(1)
    if (st) {
        args$nstrata <- as.integer(max(strata) + 1L)
        args$strata <- as.integer(strata)
    }
    args$var_request <- as.single(1)
    args$skip_cens_corr <- as.single(if (correction) 0 else 1)
    entry <- switch(kind, km = "FGweight_KM", km_strata = "FGweight_KM_Strata",
                    cox = "FGweight_COX", cox_strata = "FGweight_COX_Strata")
    out <- NULL
    text <- utils::capture.output(
        out <- do.call(.C, c(list(entry), args, list(NAOK = TRUE, PACKAGE = "ketumo"))))
    num <- function(x) as.numeric(x)
    et <- num(out$event_time)
    ne <- sum(!is.na(et))
    list(beta = num(out$beta), beta_var = num(out$beta_var), event_time = et[seq_len(ne)],
         cum_haz = num(out$cum_haz)[seq_len(ne)], cum_haz_se = num(out$cum_haz_se)[seq_len(ne)],
         cum_haz_if = matrix(num(out$cum_haz_if)[seq_len(n * ne)], n, ne, byrow = TRUE),
         beta_if = matrix(num(out$beta_if), n, p, byrow = TRUE),
         converged = out$converged != 0L, text = text)
}

# Competing-risks data, sorted by time, rounded to floats: p = 3
# covariates, two censoring covariates, about a third each censored, with
# the event of interest, with a competing event; `ties` rounds the times
# to that many distinct values.  Censoring depends on the censoring
# covariates.
sc_simulate <- function(n, seed, ties = NULL, nstrata = 1L, negative = 0)
{
    set.seed(seed)
    Z <- cbind(rnorm(n), rbinom(n, 1, 0.4), runif(n))
    Zc <- cbind(rbinom(n, 1, 0.5), rnorm(n))
    strata <- sample.int(nstrata, n, replace = TRUE) - 1L
    lp <- 0.5 * Z[, 1] - 0.4 * Z[, 2] + 0.3 * Z[, 3]
    t1 <- rexp(n, 0.5 * exp(lp))
    t2 <- rexp(n, 0.5 * exp(-0.3 * Z[, 1]))
    tc <- rexp(n, 0.5 * exp(0.4 * Zc[, 1] - 0.3 * Zc[, 2]) * (1 + strata / 2))
    time <- pmin(t1, t2, tc)
    cause <- ifelse(tc <= pmin(t1, t2), 0L, ifelse(t1 <= t2, 1L, 2L))
    if (negative > 0) cause[sample.int(n, round(negative * n))] <- -1L
    if (!is.null(ties)) time <- ceiling(time / max(time) * ties)
    time <- sc_float(time)
    o <- order(time)
    list(time = time[o], cause = cause[o], Z = sc_float_matrix(Z[o, , drop = FALSE]),
         Zc = sc_float_matrix(Zc[o, , drop = FALSE]), strata = strata[o])
}

sc_float_matrix <- function(X) { X[] <- sc_float(X); X }

# Relative difference scaled by the largest magnitude of the reference.
sc_rel <- function(x, ref) {
    x <- as.numeric(x)
    ref <- as.numeric(ref)
    max(abs(x - ref)) / max(abs(ref), 1e-300)
}

# Fits both engines on one data set and checks their agreement.
sc_agree <- function(kind, dat, correction = TRUE, tol = 1e-4, tol_if = 1e-3, label = kind)
{
    Zc <- if (kind %in% c("cox", "cox_strata")) dat$Zc else NULL
    st <- if (kind %in% c("km_strata", "cox_strata")) dat$strata else NULL
    ref <- sc_reference(kind, dat$time, dat$cause, dat$Z, Zc, st, correction)
    fit <- ketumo:::scalable_fit(dat$time, dat$cause, dat$Z, Zc, st,
                                 cens.correction = correction)
    testthat::expect_true(ref$converged, label = paste(label, "reference converged"))
    testthat::expect_true(fit$converged, label = paste(label, "scalable converged"))
    testthat::expect_lt(sc_rel(fit$beta, ref$beta), tol, label = paste(label, "beta"))
    testthat::expect_lt(sc_rel(fit$beta_var, ref$beta_var), tol, label = paste(label, "beta_var"))
    testthat::expect_equal(fit$event_time, ref$event_time, label = paste(label, "event_time"))
    testthat::expect_lt(sc_rel(fit$cum_haz, ref$cum_haz), tol, label = paste(label, "cum_haz"))
    testthat::expect_lt(sc_rel(fit$cum_haz_se, ref$cum_haz_se), tol,
                        label = paste(label, "cum_haz_se"))
    testthat::expect_lt(sc_rel(fit$beta_if, ref$beta_if), tol_if, label = paste(label, "beta_if"))
    pick <- unique(round(seq(1, length(fit$event_time), length.out = 7)))
    hif <- ketumo:::scalable_hazard_influence(fit, pick)
    testthat::expect_lt(sc_rel(hif, ref$cum_haz_if[, pick]), tol_if,
                        label = paste(label, "cum_haz_if"))
    invisible(list(ref = ref, fit = fit))
}
