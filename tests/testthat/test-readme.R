# The README's "A complete analysis" runs as written, and its figures are
# the ones the fit gives.
readme_block <- function(file, heading)
{
    lines <- readLines(file)
    from <- match(heading, lines)
    starts <- which(lines == "```r")
    start <- starts[starts > from][1L]
    end <- which(lines == "```")
    end <- end[end > start][1L]
    lines[(start + 1L):(end - 1L)]
}

test_that("the complete analysis of the README runs and says what the fit gives", {
    readme <- file.path("..", "..", "README.md")
    skip_if_not(file.exists(readme))
    skip_if_not_installed("broom")
    code <- readme_block(readme, "## A complete analysis")
    env <- new.env(parent = globalenv())
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    utils::capture.output(eval(parse(text = code), envir = env))
    expect_equal(round(env$ci$tests[2L, "p.value"], 4), 8e-04)
    expect_equal(round(env$ci$tests[1L, "p.value"], 2), 0.28)
    expect_equal(round(exp(coef(env$fit)[["mspike_highhigh"]]), 2), 2.51)
    expect_equal(unname(round(exp(confint(env$fit)["mspike_highhigh", ]), 2)),
                 c(1.75, 3.60))
    expect_lt(env$ph$table["age", "p"], 1e-5)
    expect_gt(min(env$ph$table[c("sex", "mspike_high"), "p"]), 0.3)
})

test_that("the README's examples of case weights, clusters and delayed entry run as written", {
    readme <- file.path("..", "..", "README.md")
    skip_if_not(file.exists(readme))
    env <- new.env(parent = globalenv())
    for (h in c("### Case weights", "### Clustered subjects", "### Delayed entry (left truncation)"))
        utils::capture.output(eval(parse(text = readme_block(readme, h)), envir = env))
    expect_identical(env$fit_cl$n_clusters, as.integer(ceiling(nrow(env$d) / 3)))
    expect_true(all(env$fit_ps$weights > 1))
    expect_identical(env$fit_ps$propensity$estimand, "ATE")
})

test_that("the README's aggregated data fit the subjects they collapse", {
    readme <- file.path("..", "..", "README.md")
    skip_if_not(file.exists(readme))
    env <- new.env(parent = globalenv())
    shown <- utils::capture.output(eval(parse(text = readme_block(readme, "### Aggregated data")),
                                        envir = env))
    expect_true(any(grepl("1384 subjects in 422 rows", shown, fixed = TRUE)))
    subjects <- fgweight(Surv(years, status) ~ decade + sex, data = env$d)
    expect_equal(vcov(env$fit_rows), vcov(subjects), tolerance = 1e-10)
    expect_equal(env$fit_rows$basehaz, subjects$basehaz, tolerance = 1e-10)
    sampling <- fgweight(Surv(years, status) ~ decade + sex, data = env$rows, weights = count)
    expect_equal(range(sampling$se / subjects$se), c(1.4, 1.6), tolerance = 0.03)
})

test_that("the README's cif() examples run as written, the rows joined giving the subjects' fit", {
    readme <- file.path("..", "..", "README.md")
    skip_if_not(file.exists(readme))
    env <- new.env(parent = globalenv())
    utils::capture.output(eval(parse(text = readme_block(readme, "## Cumulative incidence by group: cif()")),
                               envir = env))
    expect_equal(env$ci_rows$tests, env$ci$tests, tolerance = 1e-12)
    expect_identical(env$ci_age$variance, "influence")
    expect_match(env$ci_w$tests_note, "these data have case weights")
})

test_that("the README's absolute risks run as written and give the numbers it quotes", {
    readme <- file.path("..", "..", "README.md")
    skip_if_not(file.exists(readme))
    env <- new.env(parent = globalenv())
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    code <- readme_block(readme, "## Absolute risks: standardised incidence, and every cause at once")
    expect_warning(utils::capture.output(eval(parse(text = code), envir = env)),
                   "the largest excess is 0.0827 (total 1.083) for row 2 at time 360", fixed = TRUE)
    cif <- env$risk$cif
    expect_equal(round(100 * cif$cif, 1), c(7.2, 11.3, 5.6, 8.8))
    expect_equal(round(100 * c(cif$lower[1L], cif$upper[1L], cif$lower[3L], cif$upper[3L]), 1),
                 c(5.5, 9.5, 4.3, 7.4))
    con <- env$risk$contrasts
    expect_equal(round(100 * unlist(con[1L, c("estimate", "lower", "upper")]), 1),
                 c(estimate = -1.6, lower = -3.9, upper = 0.7))
    expect_equal(round(100 * unlist(con[2L, c("estimate", "lower", "upper")]), 1),
                 c(estimate = -2.5, lower = -5.9, upper = 1.0))
    expect_equal(round(unlist(con[4L, c("estimate", "lower", "upper")]), 2),
                 c(estimate = 0.78, lower = 0.55, upper = 1.10))
    expect_equal(round(env$p$cif["240", "2", ], 3), c(`1` = 0.062, `2` = 0.995))
    expect_equal(round(env$p$total["240", "2"], 3), 1.057)
    expect_equal(round(env$p$total["360", "1"], 2), 0.72)
    expect_identical(nrow(incoherence(env$p)), 2L)
})

test_that("the README's several rows per subject run as written and say what the fit gives", {
    readme <- file.path("..", "..", "README.md")
    skip_if_not(file.exists(readme))
    env <- new.env(parent = globalenv())
    shown <- utils::capture.output(eval(parse(text = readme_block(readme, "### Several rows per subject (time-dependent covariates)")),
                                        envir = env))
    expect_true(any(grepl("1384 subjects in 1751 rows", shown, fixed = TRUE)))
    fit <- env$fit_td
    expect_equal(round(exp(coef(fit)[["over75"]]), 2), 0.84)
    expect_equal(round(fit$se[["over75"]], 2), 0.20)
    at_diagnosis <- fgweight(Surv(etime, status) ~ I(age >= 75) + sex, data = env$d)
    expect_equal(round(exp(coef(at_diagnosis)[[1L]]), 2), 0.59)
    expect_equal(round(summary(at_diagnosis)$coefficients[1L, "p"], 3), 0.011)
})

test_that("the README's prediction along a covariate path runs as written and says what it gives", {
    readme <- file.path("..", "..", "README.md")
    skip_if_not(file.exists(readme))
    env <- new.env(parent = globalenv())
    for (h in c("### Several rows per subject (time-dependent covariates)", "### Prediction along a covariate path"))
        utils::capture.output(eval(parse(text = readme_block(readme, h)), envir = env))
    pr <- predict(env$fit_td, env$path, id = who, times = 240)
    expect_equal(round(pr$cif[1L, ], 3), c(`turns 75 at 5 years` = 0.110, `stays under 75` = 0.123))
    expect_equal(round(c(pr$lower[1L, 1L], pr$upper[1L, 1L]), 3), c(0.086, 0.141))
})

test_that("the README's time-varying coefficients run as written and say what the fit gives", {
    readme <- file.path("..", "..", "README.md")
    skip_if_not(file.exists(readme))
    env <- new.env(parent = globalenv())
    utils::capture.output(eval(parse(text = readme_block(readme, "### Time-varying coefficients: tt() and tstep()")),
                               envir = env))
    tab <- summary(env$fit_step)$coefficients
    expect_equal(round(tab[4L, "p"], 3), 0.006)
    expect_equal(env$fit_step$subjects$n, 1384L)
    expect_error(fgweight(Surv(etime, status) ~ age + tt(age), env$d, tt = "log"),
                 "tt(age) changes after a competing event", fixed = TRUE)
})
