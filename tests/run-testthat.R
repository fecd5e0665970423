# Runs the testthat suite against the package installed in the library
# given as the first argument; exits non-zero on any failure.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
    library(testthat)
    library(ketumo)
})
res <- testthat::test_dir("tests/testthat", reporter = CheckReporter$new(),
                          stop_on_failure = FALSE, load_package = "none")
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, sum(df$skipped)))
if (failed > 0) quit(status = 1)
