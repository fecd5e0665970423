# The conditions of a failed or weakened fit carry a class of their own,
# so that a caller can catch one kind of failure: the engines' outcomes
# take theirs from the table of outcomes, the R layer's checks name
# theirs.  Each is caught by class, with its message as it was.

# The class vector of the condition that evaluating expr signals first
# (an error, or a warning), or "none".
cond_class <- function(expr)
    tryCatch({ force(expr); "none" }, condition = function(c) class(c))

# The message of the condition of class cls that evaluating expr signals,
# caught as a caller would, tryCatch(expr, <cls> = conditionMessage), or
# "no condition".
caught_by <- function(expr, cls)
    do.call(tryCatch, c(list(call("{", substitute(expr), "no condition")),
                        structure(list(conditionMessage), names = cls)),
            envir = parent.frame())

test_that("the table of outcomes gives each code a severity and a condition class", {
    tab <- ketumo:::status_table()
    expect_named(tab, c("code", "name", "text", "severity", "class"))
    expect_true(all(tab$severity %in% c("none", "error", "variance", "interrupt")))
    # every failure has a class of the package, the others none
    failing <- tab$severity %in% c("error", "variance")
    expect_true(all(startsWith(tab$class[failing], "ketumo_")))
    expect_true(all(tab$class[!failing] == ""))
    expect_identical(tab$class[match(c("km_not_converged", "cox_strata_not_converged",
                                       "cens_not_converged", "singular", "no_memory"),
                                     tab$name)],
                     c("ketumo_not_converged", "ketumo_not_converged",
                       "ketumo_cens_not_converged", "ketumo_singular", "ketumo_memory"))
})

test_that("each engine outcome is caught by its class, with its message", {
    prep <- function(kind) list(kind = kind, variance = TRUE, p = 2L, n = 3L, engine = "scalable")
    interp <- ketumo:::interpret_messages
    cases <- list(
        list("km", "km_not_converged", FALSE, "ketumo_not_converged", "error",
             "did not converge with Kaplan-Meier censoring weights"),
        list("cox_strata", "cox_strata_not_converged", FALSE, "ketumo_not_converged", "error",
             "did not converge with stratified Cox"),
        list("km", integer(), FALSE, "ketumo_not_converged", "error", "did not converge"),
        list("cox", "cens_not_converged", FALSE, "ketumo_cens_not_converged", "error",
             "Cox model of the censoring times could not be fitted"),
        list("km", "no_memory", FALSE, "ketumo_memory", "error", "could not obtain the memory"),
        list("km_strata", "bad_strata", FALSE, "ketumo_internal", "error", "stratum codes out of range"),
        list("km", "singular", TRUE, c("ketumo_singular", "ketumo_variance_unavailable"), "warning",
             "^variance not available: the information matrix of the coefficients is singular; standard errors are NA$"),
        list("cox", "cens_info_singular", FALSE, c("ketumo_cens_singular", "ketumo_variance_unavailable"),
             "warning", "censoring Cox model is not invertible"),
        list("km_strata", "inner_mistake", TRUE, c("ketumo_internal", "ketumo_variance_unavailable"),
             "warning", "internal inconsistency"),
        list("km", 999L, TRUE, "ketumo_unknown_outcome", "warning", "outcomes it does not know"))
    for (e in cases) {
        raw <- fake_raw(e[[2]], e[[3]], if (startsWith(e[[1]], "cox")) 1 else NA)
        cls <- cond_class(interp(raw, prep(e[[1]])))
        expect_identical(cls, c(e[[4]], e[[5]], "condition"), label = paste(e[[2]], collapse = " "))
        # caught by the first class alone, with the message as before
        expect_match(caught_by(interp(raw, prep(e[[1]])), e[[4]][1]), e[[6]],
                     label = paste(e[[2]], collapse = " "))
    }
    # a non-finite variance output
    raw <- fake_raw(integer())
    raw$cum_haz_se[2] <- NaN
    expect_identical(cond_class(interp(raw, prep("km"))),
                     c("ketumo_variance_unavailable", "warning", "condition"))
})

test_that("real failures of a fit are caught by class", {
    d <- fgw_mgus(1:400)
    d <- d[complete.cases(d), ]
    f <- Surv(etime, status) ~ age + sex
    d$sep <- as.numeric(d$status == 1)
    d$h <- d$hgb / 1e4
    d$age2 <- 2 * d$age - 3
    d$one <- 7
    d$two <- rep(1:2, length.out = nrow(d))
    cases <- list(
        list(quote(fgweight(Surv(etime, status) ~ sep, data = d)), "ketumo_not_converged",
             "^the Newton-Raphson iteration for the coefficients did not converge with Kaplan-Meier censoring weights: the coefficient of 'sep' runs off"),
        list(quote(fgweight(Surv(etime, status) ~ sep, data = d, engine = "reference")),
             "ketumo_not_converged", "; the double-precision engine"),
        list(quote(fgweight(Surv(etime, status) ~ age, data = d, censoring = ~ h, engine = "reference")),
             "ketumo_cens_not_converged", "Cox model of the censoring times could not be fitted"),
        list(quote(fgweight(Surv(etime, status) ~ age + age2, data = d)), "ketumo_aliased",
             "^the covariate column 'age2' is aliased"),
        list(quote(fgweight(f, data = d, cluster = one)), "ketumo_single_cluster",
             "^the clustered variance needs at least two clusters"),
        list(quote(fgweight(f, data = d, cluster = two)), "ketumo_few_clusters",
             "^only 2 clusters: the clustered robust variance"))
    for (e in cases)
        expect_match(eval(call("caught_by", e[[1]], e[[2]])), e[[3]], label = e[[2]])
    # a constant column in the data
    d$k <- 3
    expect_s3_class(tryCatch(fgweight(Surv(etime, status) ~ age + k, data = d),
                             ketumo_constant = identity), "ketumo_constant")
})

test_that("several rows per subject are caught by class, as a warning and as an error", {
    s <- edge_split()
    expect_identical(cond_class(fgweight(Surv(start, etime, status) ~ age + sex, data = s)),
                     c("ketumo_several_rows", "warning", "condition"))
    expect_identical(cond_class(fgweight(Surv(start, etime, status) ~ age + sex, data = s,
                                         cluster = rid)),
                     c("ketumo_several_rows", "error", "condition"))
})

test_that("a lack of memory in the engine's checks is caught by class", {
    # the engine_helper() route: a result that reports no memory
    nomem <- list(converged = FALSE, status = fake_raw("no_memory")$status)
    expect_identical(cond_class(ketumo:::engine_helper(nomem)),
                     c("ketumo_memory", "error", "condition"))
    expect_identical(cond_class(ketumo:::engine_helper(stop("boom"))),
                     c("ketumo_engine_failed", "error", "condition"))
})
