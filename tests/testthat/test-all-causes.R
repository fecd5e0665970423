# fgweight(..., cause = "all"): a fit for every cause, each the fit of
# that cause alone; every cause's predicted incidence, and the check that
# they sum to at most 1 against the sums of the single fits' predictions
# and the Aalen-Johansen incidence of any event from cif().

# A fit without the environments of its formulas, which every call of
# fgweight() makes anew, so that two fits of the same data compare equal.
ac_strip <- function(fit)
{
    fit <- unclass(fit)
    attr(fit$terms, ".Environment") <- NULL
    attr(fit$censoring$formula, ".Environment") <- NULL
    fit
}

test_that("each cause's fit is the fit of that cause alone", {
    d <- fgw_mgus(1:400)
    # a third cause: the deaths of the older half
    d$status[d$status == 2 & d$age > 72] <- 3
    d$state <- factor(c("none", "pcm", "death", "late")[d$status + 1L],
                      levels = c("none", "pcm", "death", "late"))
    d$cw <- rep(c(1, 2), 200)
    cases <- list(
        list(status = quote(status), cencode = 0, causes = c(1, 2, 3), extra = list()),
        list(status = quote(state), cencode = "none", causes = c("pcm", "death", "late"),
             extra = list(censoring = ~ strata(sex), weights = quote(cw))))
    for (cs in cases) {
        form <- eval(bquote(Surv(etime, .(cs$status)) ~ sex + age))
        all <- do.call(fgweight, c(list(form, data = quote(d), cause = "all", cencode = cs$cencode),
                                   cs$extra))
        expect_s3_class(all, "fgweight_all")
        expect_identical(all$causes, as.character(cs$causes))
        for (k in cs$causes) {
            alone <- do.call(fgweight, c(list(form, data = quote(d), cause = k, cencode = cs$cencode),
                                         cs$extra))
            expect_identical(ac_strip(all$fits[[as.character(k)]]), ac_strip(alone),
                             label = paste("cause", k))
        }
        expect_identical(coef(all)[, as.character(cs$causes[2L])], coef(all$fits[[2L]]))
    }
    # (the last fit has case weights: so has the Aalen-Johansen total)
    aj <- summary(cif(Surv(etime, state) ~ 1, data = d, weights = cw, cencode = "none"),
                  times = c(60, 120))$table
    p <- predict(all, d[1:2, ], times = c(60, 120))
    expect_equal(unname(p$aalen_johansen), rowSums(matrix(aj$est, 2L)), tolerance = 1e-12)
    d$state <- factor(ifelse(d$status == 3, "all", as.character(d$state)))
    expect_error(fgweight(Surv(etime, state) ~ sex, data = d, cause = "all", cencode = "none"),
                 "the status factor has a level \"all\", which cause = \"all\" would not name: rename the level",
                 fixed = TRUE)
})

test_that("predictions of every cause check that the incidences sum to at most 1", {
    d <- fgw_mgus()
    all <- fgweight(Surv(etime, status) ~ sex + age, data = d, cause = "all")
    times <- c(60, 120, 240, 360)
    single <- lapply(1:2, function(k)
        predict(fgweight(Surv(etime, status) ~ sex + age, data = d, cause = k),
                data.frame(sex = c("F", "M"), age = c(50, 90)), times = times))
    total <- single[[1L]]$cif + single[[2L]]$cif
    aj <- summary(cif(Surv(etime, status) ~ 1, data = d), times = times)$table
    aj_total <- rowSums(matrix(aj$est, length(times)))
    # a woman of 50: far from 1
    young <- data.frame(sex = "F", age = 50)
    expect_no_warning(p <- predict(all, young, times = times))
    expect_identical(nrow(incoherence(p)), 0L)
    expect_equal(unname(p$cif[, 1L, ]), unname(cbind(single[[1L]]$cif[, 1L], single[[2L]]$cif[, 1L])),
                 tolerance = 1e-14)
    expect_equal(unname(p$se[, 1L, "2"]), unname(single[[2L]]$se[, 1L]), tolerance = 1e-14)
    expect_equal(unname(p$aalen_johansen), aj_total, tolerance = 1e-12)
    # a man of 90: the two models' incidences sum to more than 1 at 240
    # and 360 months
    both <- data.frame(sex = c("F", "M"), age = c(50, 90))
    over <- which(total > 1, arr.ind = TRUE)
    expect_identical(unname(over[, "row"]), c(3L, 4L))
    worst <- which.max(total)
    msg <- sprintf("the predicted cumulative incidences of the 2 causes sum to more than 1 at 2 of the 8 (row, time) pairs; the largest excess is %s (total %s) for row 2 at time 360, where the Aalen-Johansen incidence of any event in the data is %s: the separate Fine-Gray models do not hold together there (see incoherence())",
                   format(total[worst] - 1, digits = 3L), format(total[worst], digits = 4L),
                   format(aj_total[4L], digits = 3L))
    expect_warning(p <- predict(all, both, times = times), msg, fixed = TRUE)
    inc <- incoherence(p)
    expect_identical(inc$row, c("2", "2"))
    expect_identical(inc$time, c(360, 240))
    expect_equal(inc$total, unname(total[c(4L, 3L), 2L]), tolerance = 1e-14)
    expect_equal(inc$aalen_johansen, aj_total[c(4L, 3L)], tolerance = 1e-12)
    expect_error(incoherence(single[[1L]]), "'pred' must be a prediction of fgweight(..., cause = \"all\")",
                 fixed = TRUE)
})

test_that("plot() stacks the causes of one row and print() shows the totals", {
    d <- fgw_mgus(1:300)
    all <- fgweight(Surv(etime, status) ~ sex + age, data = d, cause = "all")
    woman <- data.frame(sex = "F", age = 55)
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    top <- plot(all, woman)
    end <- max(d$etime)
    p <- predict(all, woman, times = end, se.fit = FALSE)
    expect_equal(unname(top[nrow(top), ]), unname(cumsum(p$cif[1L, 1L, ])), tolerance = 1e-14)
    expect_null(p$se)
    expect_error(plot(all, rbind(woman, woman)),
                 "'newdata' must have one row: the causes are stacked for one covariate row", fixed = TRUE)
    shown <- utils::capture.output(print(p))
    expect_true(any(grepl("Aalen-Johansen", shown, fixed = TRUE)))
})
