# Fixtures for the tests of fgweight() and its methods.

# survival::mgus2 in the form of a competing-risks data set: progression to
# a plasma-cell malignancy (status 1) with death before progression as the
# competing event (status 2), censoring 0.  `rows` picks a subset;
# `distinct` moves every time by a different fraction of a month so that no
# two times are equal (as floats), which makes the sort order unique.
fgw_mgus <- function(rows = NULL, distinct = FALSE)
{
    d <- survival::mgus2
    d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
    d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
    d <- d[, c("id", "etime", "status", "age", "sex", "hgb", "creat")]
    if (!is.null(rows)) d <- d[rows, ]
    if (distinct) d$etime <- d$etime + seq_len(nrow(d)) / (4 * nrow(d))
    rownames(d) <- NULL
    d
}

fgw_float <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double",
                                 n = length(x), size = 4)

# One fit through the entry point of `variant`, by hand: the data sorted by
# time (times must be distinct), codes 1 / 0 / 2, covariates row-major,
# outputs of full size.  Returns the .C result with the per-subject
# outputs put back in the order of the input rows and nevtime read off
# the written event times.  `entry` names the routine when it is not
# FGweight_<variant>.
fgw_raw <- function(variant, time, status, Z, Zc = NULL, strata = NULL, skip = 0,
                    entry = paste0("FGweight_", variant))
{
    stopifnot(!anyDuplicated(fgw_float(time)))
    o <- order(time)
    n <- length(time)
    Z <- as.matrix(Z)[o, , drop = FALSE]
    p <- ncol(Z)
    out <- function(len) as.single(rep(NA_real_, len))
    a <- list(as.single(time[o]), as.integer(status[o]), as.single(t(Z)))
    if (!is.null(Zc)) {
        Zc <- as.matrix(Zc)[o, , drop = FALSE]
        a <- c(a, list(as.single(t(Zc))))
    }
    a <- c(a, list(as.integer(n), as.integer(p)))
    if (!is.null(Zc)) a <- c(a, list(as.integer(ncol(Zc))))
    a <- c(a, list(beta = out(p), beta_var = out(p), event_time = out(n),
                   cum_haz = out(n), cum_haz_se = out(n), cum_haz_if = out(n * n),
                   beta_if = out(n * p), converged = 1L))
    if (!is.null(Zc)) a <- c(a, list(cens_det_flag = as.single(1)))
    if (!is.null(strata)) {
        f <- factor(strata[o])
        a <- c(a, list(as.integer(nlevels(f)), as.integer(f) - 1L))
    }
    a <- c(a, list(as.single(1), as.single(skip)))
    r <- do.call(.C, c(list(entry), a,
                       list(NAOK = TRUE, PACKAGE = "ketumo")))
    back <- order(o)
    nev <- sum(!is.na(r$event_time))
    list(beta = as.double(r$beta), beta_var = as.double(r$beta_var),
         converged = r$converged,
         event_time = as.double(r$event_time[seq_len(nev)]),
         cum_haz = as.double(r$cum_haz[seq_len(nev)]),
         cum_haz_se = as.double(r$cum_haz_se[seq_len(nev)]),
         beta_if = matrix(as.double(r$beta_if), n, p, byrow = TRUE)[back, , drop = FALSE],
         cum_haz_if = matrix(as.double(r$cum_haz_if[seq_len(n * nev)]), n, nev,
                             byrow = TRUE)[back, , drop = FALSE])
}

# Long tests (peer comparisons on the whole of mgus2) run unless the
# environment variable KETUMO_QUICK_TESTS is set, as tests/testthat.R does
# under R CMD check.
fgw_skip_long <- function()
{
    if (nzchar(Sys.getenv("KETUMO_QUICK_TESTS")))
        testthat::skip("long test: KETUMO_QUICK_TESTS is set")
}
