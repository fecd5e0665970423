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

# Long tests (peer comparisons on the whole of mgus2) run unless the
# environment variable KETUMO_QUICK_TESTS is set, as tests/testthat.R does
# under R CMD check.
fgw_skip_long <- function()
{
    if (nzchar(Sys.getenv("KETUMO_QUICK_TESTS")))
        testthat::skip("long test: KETUMO_QUICK_TESTS is set")
}

# A fit of a small fixture with few clusters, whose warning that the
# clustered standard errors are unreliable with so few clusters is
# expected there; every other warning is let through.
with_few_clusters <- function(expr)
    withCallingHandlers(expr, warning = function(w)
        if (grepl("^only [0-9]+ clusters: ", conditionMessage(w))) invokeRestart("muffleWarning"))

# mgus2 with each subject's follow-up split at 60 months by survSplit():
# a censored row up to 60 and a row from 60 on, `rid` the subject.
edge_split <- function()
{
    d <- fgw_mgus()
    d$start <- 0
    d$fst <- factor(d$status, 0:2)
    Surv <- survival::Surv
    s <- survival::survSplit(Surv(start, etime, fst) ~ ., data = d, cut = 60, id = "rid")
    s$status <- as.integer(s$fst) - 1L
    s
}
