# Run by R CMD check.  Only the tests of the R interface run here, in their
# quick form (KETUMO_QUICK_TESTS skips the peer comparisons on the whole of
# mgus2): `make test` runs every test file once already, through
# tests/run-testthat.R.  Set KETUMO_CHECK_ALL_TESTS=true to run them all.
library(testthat)
library(ketumo)

if (nzchar(Sys.getenv("KETUMO_CHECK_ALL_TESTS"))) {
    test_check("ketumo")
} else {
    Sys.setenv(KETUMO_QUICK_TESTS = "true")
    test_check("ketumo", filter = "fgweight")
}
