# Seconds of fgweight() with cens.weights = "all" against the default
# weights, on the data of bench/cens_weights_mc.R, for Kaplan-Meier
# strata and Cox censoring, with the variance (the "all" fits keep both
# influences, n x p and n x E) and, at the larger sizes, the estimates
# alone (variance = FALSE).
#
#   Rscript bench/cens_weights_speed.R [lib] [sizes with variance] [sizes without]
#
# Prints one row per censoring model, size and variance: the median of 3
# runs of each and their ratio.
args <- commandArgs(trailingOnly = TRUE)
arg <- function(k, default) if (length(args) >= k) args[[k]] else default
lib <- arg(1L, "build/lib")
with_var <- as.numeric(strsplit(arg(2L, "2000,10000"), ",")[[1]])
without_var <- as.numeric(strsplit(arg(3L, "1e5,1e6"), ",")[[1]])
suppressPackageStartupMessages(library(ketumo, lib.loc = lib))
src <- readLines(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(), value = TRUE))),
                           "cens_weights_mc.R"))
eval(parse(text = src[grep("^beta <- 0.5", src):(grep("^one <- function", src) - 1L)]))

seconds <- function(d, censoring, w, variance)
    median(vapply(1:3, function(k) system.time(suppressMessages(
        fgweight(Surv(time, status) ~ trt, data = d, censoring = censoring, cens.weights = w,
                 variance = variance)))[["elapsed"]], 0))

cat("| censoring | n | variance | competing (s) | all (s) | ratio |\n|---|---|---|---|---|---|\n")
for (v in c(TRUE, FALSE)) for (n in if (v) with_var else without_var) {
    d <- simulate(n, 1)
    for (cf in list(~ strata(x), ~ x)) {
        if (!v && n > 1e5 && identical(cf, ~ x)) next
        a <- seconds(d, cf, "competing", v)
        b <- seconds(d, cf, "all", v)
        cat(sprintf("| %s | %g | %s | %.3f | %.3f | %.1f |\n", deparse(cf), n, v, a, b, b / a))
    }
}
