# The results of a fixed set of double-precision fits, written to a file
# or compared with one, so that a change meant to leave every result as
# it is can be shown to do so.
#   Rscript tools/fit-snapshot.R LIB write FILE
#   Rscript tools/fit-snapshot.R LIB compare FILE [TOLERANCE]
# LIB is the library the package is installed in.  compare reports, for
# each fit and output, whether it is identical() to the recorded one and
# otherwise its largest relative difference; it fails when a difference
# exceeds TOLERANCE (default 0: identical).  The fits: the four censoring
# models, each plain, with case weights, clusters, delayed entry, clusters
# with delayed entry and propensity weights, with and without the
# correction, on survival::mgus2, and a few on a simulated n = 20000 data
# set, where the engine takes its threaded routes.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) >= 3L, args[2L] %in% c("write", "compare"))
suppressPackageStartupMessages(library(ketumo, lib.loc = args[1L]))
tolerance <- if (length(args) >= 4L) as.numeric(args[4L]) else 0

mgus <- local({
    d <- survival::mgus2
    d <- d[complete.cases(d[c("age", "sex", "hgb", "mspike", "futime", "ptime")]), ]
    d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
    d$estatus <- ifelse(d$pstat == 1, 1, 2 * d$death)
    d$male <- as.numeric(d$sex == "M")
    d$entry <- d$etime * ((seq_len(nrow(d)) %% 37) / 40)
    d$w <- 0.5 + (seq_len(nrow(d)) %% 5) / 4
    d$centre <- seq_len(nrow(d)) %% 60
    d$treat <- as.numeric(d$hgb > 13)
    d
})

simulated <- local({
    set.seed(20270104)
    n <- 20000
    x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.4); z <- runif(n)
    t1 <- rexp(n, 0.1 * exp(0.4 * x1 - 0.3 * x2))
    t2 <- rexp(n, 0.08)
    cens <- rexp(n, 0.05 * exp(0.5 * z))
    time <- pmin(t1, t2, cens)
    status <- ifelse(time == cens, 0, ifelse(time == t1, 1, 2))
    entry <- runif(n) * time * (runif(n) < 0.3)
    data.frame(time, status, x1, x2, z, g = rbinom(n, 1, 0.5), entry,
               w = runif(n, 0.5, 2), cl = sample.int(n %/% 3, n, TRUE))
})

censoring_models <- list(km = ~ 1, km_strata = ~ strata(sex), cox = ~ hgb,
                         cox_strata = ~ hgb + strata(sex))

# One fit's outputs that a user sees: coefficients, variance, the
# coefficient influence, the baseline hazard with its se, and predictions
# with their se at two covariate rows.
outputs <- function(fit, newdata)
{
    pr <- predict(fit, newdata = newdata)
    list(coef = coef(fit), vcov = vcov(fit), beta_if = fit$beta_if, basehaz = fit$basehaz,
         predict = as.data.frame(pr))
}

mgus_fits <- function()
{
    nd <- mgus[c(1, 50), c("age", "male", "hgb", "sex")]
    designs <- list(plain = list(), weights = list(weights = quote(w)),
                    clusters = list(cluster = quote(centre)), entry = list(entry = TRUE),
                    clusters_entry = list(cluster = quote(centre), entry = TRUE),
                    propensity = list(propensity = TRUE))
    out <- list()
    for (cm in names(censoring_models)) for (ds in names(designs)) for (corr in c(TRUE, FALSE)) {
        d <- designs[[ds]]
        f <- if (isTRUE(d$entry)) Surv(entry, etime, estatus) ~ age + male else Surv(etime, estatus) ~ age + male
        call <- list(f, data = mgus, censoring = censoring_models[[cm]], cens.correction = corr)
        if (!is.null(d$weights)) call$weights <- mgus$w
        if (!is.null(d$cluster)) call$cluster <- mgus$centre
        if (isTRUE(d$propensity))
            call$propensity <- glm(treat ~ age + male, family = binomial, data = mgus)
        fit <- suppressWarnings(do.call(fgweight, call))
        out[[paste(cm, ds, if (corr) "corrected" else "uncorrected", sep = "/")]] <- outputs(fit, nd)
    }
    out
}

simulated_fits <- function()
{
    nd <- simulated[1:2, c("x1", "x2", "z", "g")]
    cases <- list(km_clusters = list(censoring = ~ 1, cluster = simulated$cl),
                  km_strata_entry = list(censoring = ~ strata(g), entry = TRUE),
                  cox_plain = list(censoring = ~ z),
                  cox_strata_weights = list(censoring = ~ z + strata(g), weights = simulated$w))
    out <- list()
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        f <- if (isTRUE(cs$entry)) Surv(entry, time, status) ~ x1 + x2 else Surv(time, status) ~ x1 + x2
        call <- c(list(f, data = simulated), cs[setdiff(names(cs), "entry")])
        out[[paste0("sim/", nm)]] <- outputs(suppressWarnings(do.call(fgweight, call)), nd)
    }
    out
}

# The largest relative difference of the numbers of two outputs (the
# numeric columns of a data frame), Inf when their shapes or missing
# values differ.
relative_difference <- function(a, b)
{
    numbers <- function(x) if (is.data.frame(x)) unlist(x[vapply(x, is.numeric, NA)], use.names = FALSE)
                           else as.numeric(unlist(x, use.names = FALSE))
    a <- numbers(a); b <- numbers(b)
    if (length(a) != length(b)) return(Inf)
    if (!length(a)) return(0)
    if (!identical(is.na(a), is.na(b))) return(Inf)
    ok <- !is.na(a)
    max(c(0, abs(a[ok] - b[ok]) / pmax(abs(b[ok]), 1e-300)))
}

results <- c(mgus_fits(), simulated_fits())
if (args[2L] == "write") {
    saveRDS(results, args[3L])
    cat(sprintf("%d fits written to %s\n", length(results), args[3L]))
} else {
    recorded <- readRDS(args[3L])
    worst <- 0
    for (nm in union(names(recorded), names(results))) for (o in names(recorded[[nm]])) {
        a <- results[[nm]][[o]]; b <- recorded[[nm]][[o]]
        if (identical(a, b)) next
        d <- relative_difference(a, b)
        worst <- max(worst, d)
        cat(sprintf("%-40s %-8s differs: %.3g\n", nm, o, d))
    }
    cat(sprintf("largest relative difference %.3g over %d fits\n", worst, length(recorded)))
    if (worst > tolerance) quit(status = 1)
}
