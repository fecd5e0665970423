# cif() with case weights, delayed entry and several rows per subject:
# the Aalen-Johansen estimate and its infinitesimal-jackknife variance
# against survival::survfit, etm and each subject's numerical influence;
# Gray's test where it is defined; the refusals.

# survival::mgus2 with the time to progression (PCM) or death, months
# since diagnosis, and the same on the age scale (months of age): entry
# at the age at diagnosis, a delayed entry.
designs_mgus <- function()
{
    d <- survival::mgus2
    d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
    d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
    d$enter <- 12 * d$age
    d$leave <- d$enter + d$etime
    d$w <- exp((d$age - 70) / 15)
    d
}

# Each subject of d split into rows (from, to] abutting at the months
# `at`, the status on the last row.
split_rows <- function(d, at)
{
    cuts <- c(0, at, Inf)
    do.call(rbind, lapply(seq_len(length(cuts) - 1L), function(j) {
        s <- d[d$etime > cuts[j], ]
        s$from <- rep(cuts[j], nrow(s))
        s$to <- pmin(s$etime, cuts[j + 1L])
        s$status <- ifelse(s$etime <= cuts[j + 1L], s$status, 0)
        s
    }))
}

# The largest differences between the curves of fit and those of the
# survfit object sf (a survfit of Surv(..., factor(status)) ~ sex), at
# the jump times of fit and at the chosen times (summary()).
survfit_gaps <- function(fit, sf, times)
{
    gaps <- c(est = 0, se = 0)
    tab <- summary(fit, times = times)$table
    for (g in fit$groups) {
        one <- sf[match(paste0("sex=", g), names(sf$strata)), ]
        for (k in fit$causes) {
            col <- match(k, one$states)
            mine <- curve_of_fit(fit, g, k)
            ref <- summary(one, times = mine$time)
            at <- tab[tab$group == g & tab$cause == k, ]
            ref_at <- summary(one, times = at$time, extend = TRUE)
            gaps <- pmax(gaps, c(max(abs(mine$est - ref$pstate[, col]), abs(at$est - ref_at$pstate[, col])),
                                 max(abs(sqrt(mine$var) - ref$std.err[, col]),
                                     abs(at$std.err - ref_at$std.err[, col]))))
        }
    }
    gaps
}

curve_of_fit <- function(fit, g, k)
{
    e <- fit$estimates
    e[e$group == g & e$cause == k, ]
}

test_that("every design agrees with survfit: estimates to 1e-12, infinitesimal-jackknife se to 1e-10", {
    d <- designs_mgus()
    # (survfit wants the rows of a subject together in time order)
    rows <- split_rows(d, c(60, 120, 240))
    rows <- rows[order(rows$id, rows$from), ]
    rows_age <- rows
    rows_age$from <- rows_age$from + 12 * rows_age$age
    rows_age$to <- rows_age$to + 12 * rows_age$age
    Surv <- survival::Surv
    late <- c(800, 960, 1100)
    cases <- list(
        weights = list(cif(Surv(etime, status) ~ sex, data = d, weights = w),
                       survival::survfit(Surv(etime, factor(status)) ~ sex, data = d, weights = w, timefix = FALSE, conf.type = "none"), c(12, 120, 300)),
        entry = list(cif(Surv(enter, leave, status) ~ sex, data = d),
                     survival::survfit(Surv(enter, leave, factor(status)) ~ sex, data = d, id = id, timefix = FALSE, conf.type = "none"), late),
        entry_weights = list(cif(Surv(enter, leave, status) ~ sex, data = d, weights = w),
                             survival::survfit(Surv(enter, leave, factor(status)) ~ sex, data = d, weights = w, id = id, timefix = FALSE, conf.type = "none"),
                             late),
        id = list(cif(Surv(from, to, status) ~ sex, data = rows, id = id),
                  survival::survfit(Surv(from, to, factor(status)) ~ sex, data = rows, id = id, timefix = FALSE, conf.type = "none"), c(12, 120, 300)),
        id_entry_weights = list(cif(Surv(from, to, status) ~ sex, data = rows_age, id = id, weights = w),
                                survival::survfit(Surv(from, to, factor(status)) ~ sex, data = rows_age, id = id,
                                        weights = w, timefix = FALSE, conf.type = "none"), late))
    for (nm in names(cases)) {
        cs <- cases[[nm]]
        expect_identical(cs[[1]]$variance, "influence")
        gaps <- survfit_gaps(cs[[1]], cs[[2]], cs[[3]])
        expect_lt(gaps[["est"]], 1e-12, label = paste(nm, "estimate"))
        expect_lt(gaps[["se"]], 1e-10, label = paste(nm, "se"))
    }
    # a subject's rows joined are the subject: the fit of its one row
    whole <- cif(Surv(0 * etime, etime, status) ~ sex, data = d)
    expect_equal(cases$id[[1]]$estimates, whole$estimates, tolerance = 1e-13)
    expect_equal(cases$id[[1]]$n, whole$n)
    expect_equal(cases$id[[1]]$events, whole$events)
})

test_that("under left truncation the estimates agree with etm to 1e-12", {
    skip_if_not_installed("etm")
    d <- designs_mgus()
    fit <- cif(Surv(enter, leave, status) ~ sex, data = d)
    for (g in fit$groups) {
        dg <- d[d$sex == g, ]
        tr <- data.frame(id = dg$id, from = factor(0, levels = 0:2),
                         to = factor(ifelse(dg$status == 0, "cens", dg$status), levels = c("cens", 1:2)),
                         entry = dg$enter, exit = dg$leave)
        tra <- matrix(FALSE, 3, 3, dimnames = list(0:2, 0:2))
        tra[1, 2:3] <- TRUE
        ref <- etm::etm(tr, c("0", "1", "2"), tra, "cens", s = 0, covariance = FALSE)
        for (k in fit$causes) {
            mine <- curve_of_fit(fit, g, k)
            expect_lt(max(abs(mine$est - ref$est["0", k, match(mine$time, ref$time)])), 1e-12)
        }
    }
})

# The Aalen-Johansen estimate from its definition with case weights c,
# for the infinitesimal jackknife by central differences in each c_i.
aj_from_definition <- function(d, c, k, at)
{
    vapply(at, function(t) {
        times <- sort(unique(d$exit[d$status > 0 & d$exit <= t]))
        S <- 1
        F <- 0
        for (u in times) {
            Y <- sum(c[d$entry < u & d$exit >= u])
            F <- F + S * sum(c[d$exit == u & d$status == k]) / Y
            S <- S * (1 - sum(c[d$exit == u & d$status > 0]) / Y)
        }
        F
    }, 0)
}

test_that("the variance is the sum of the squared weighted numerical influences", {
    # ties of events of both causes, of an event and a censoring, of an
    # entry and an event, and a late entrant
    d <- data.frame(entry = c(0, 0, 0, 1, 1, 2, 0, 3, 0, 4, 2, 0),
                    exit = c(2, 2, 3, 3, 5, 4, 4, 6, 6, 7, 8, 8),
                    status = c(1, 2, 0, 1, 2, 1, 0, 2, 1, 0, 1, 2),
                    w = c(1, 2, 0.5, 1.5, 1, 3, 1, 2, 0.7, 1, 1.2, 0.9))
    fit <- cif(Surv(entry, exit, status) ~ 1, data = d, weights = w)
    h <- 1e-6
    for (k in 1:2) {
        mine <- curve_of_fit(fit, "all", as.character(k))
        U <- vapply(seq_len(nrow(d)), function(i) {
            up <- down <- d$w
            up[i] <- up[i] + h
            down[i] <- down[i] - h
            (aj_from_definition(d, up, k, mine$time) - aj_from_definition(d, down, k, mine$time)) / (2 * h)
        }, numeric(nrow(mine)))
        expect_equal(mine$est, aj_from_definition(d, d$w, k, mine$time), tolerance = 1e-14)
        expect_equal(mine$var, rowSums(sweep(U, 2L, d$w, `*`)^2), tolerance = 1e-8)
    }
})

test_that("Gray's test: refused with case weights or delayed entry, computed on joined rows from 0", {
    skip_if_not_installed("cmprsk")
    d <- designs_mgus()
    weighted <- cif(Surv(etime, status) ~ sex, data = d, weights = w)
    entered <- cif(Surv(enter, leave, status) ~ sex, data = d)
    expect_null(weighted$tests)
    expect_null(entered$tests)
    expect_match(weighted$tests_note, "Gray's test is defined for unweighted right-censored data, and these data have case weights; it is not computed: compare the groups' curves pointwise", fixed = TRUE)
    expect_match(entered$tests_note, "these data have delayed entry;", fixed = TRUE)
    expect_output(print(entered), "Gray's test is defined for unweighted right-censored data")
    expect_output(print(summary(weighted, times = 60)), "summary\\(fit, times = ...\\)")
    expect_output(print(weighted), "infinitesimal-jackknife standard error")
    asked <- list(
        list(quote(cif(Surv(etime, status) ~ sex, data = d, weights = w, strata = age > 70)), "'strata' given, but"),
        list(quote(cif(Surv(enter, leave, status) ~ sex, data = d, rho = 1)), "'rho' given, but Gray's test is defined for unweighted right-censored data, and these data have delayed entry"),
        list(quote(cif(Surv(enter, leave, status) ~ sex, data = d, weights = w, rho = 0)), "these data have case weights and delayed entry"))
    for (cs in asked) expect_error(eval(cs[[1]]), cs[[2]])
    # rows joined from time 0 are right-censored data: Gray's test of the
    # subjects, as cuminc computes it
    joined <- cif(Surv(from, to, status) ~ sex, data = split_rows(d, c(60, 120)), id = id, rho = 1)
    ref <- cmprsk::cuminc(d$etime, d$status, d$sex, rho = 1)
    expect_equal(joined$tests$stat, unname(ref$Tests[joined$causes, "stat"]), tolerance = 1e-10)
    expect_null(joined$tests_note)
})

test_that("rows of a subject that do not join are refused, naming the subject", {
    d <- data.frame(id = c(1, 1, 2, 2, 3), a = c(0, 2, 0, 3, 0), b = c(2, 5, 3, 6, 4),
                    s = c(0, 1, 0, 2, 1), g = c("x", "x", "y", "y", "y"), w = c(1, 1, 2, 2, 1))
    change <- function(col, row, value) { d[row, col] <- value; d }
    cases <- list(
        list(change("a", 2, 2.5), "the rows of subject 1 \\(id\\) must abut, each ending where the next begins: they leave a gap from 2 to 2.5"),
        list(change("a", 4, 2), "the rows of subject 2 \\(id\\) must abut.*they overlap, a row ending at 3 after the next begins at 2"),
        list(change("s", 3, 1), "subject 2 \\(id\\) has an event \\(cause 1\\) in a row that another of its rows follows"),
        list(change("g", 2, "y"), "the group of subject 1 \\(id\\) changes between its rows \\(x, then y\\)"),
        list(change("w", 4, 3), "the case weight of subject 2 \\(id\\) changes between its rows \\(2, then 3\\)"))
    for (cs in cases)
        expect_error(cif(Surv(a, b, s) ~ g, data = cs[[1]], id = id, weights = w), cs[[2]])
    expect_error(cif(Surv(a, b, s) ~ g, data = d, id = id, strata = c(1, 2, 1, 1, 1)),
                 "the stratum of subject 1 \\(id\\) changes between its rows \\(1, then 2\\)")
    expect_error(cif(Surv(a, b, s) ~ g, data = change("id", 5, NA), id = id, na.action = na.pass),
                 "'id' is missing in row 5")
    # rows given in any order are joined by their entry times
    shuffled <- d[c(4, 1, 5, 2, 3), ]
    expect_equal(cif(Surv(a, b, s) ~ 1, data = shuffled, id = id)$estimates,
                 cif(Surv(a, b, s) ~ 1, data = d, id = id)$estimates)
    entries <- list(
        list(quote(cif(Surv(b, a, s) ~ g, data = d)), "the entry time is not before the exit time in 5 rows"),
        list(quote(cif(Surv(a - 1, b, s) ~ g, data = d)), "the times in Surv\\(entry, exit, status\\) must be finite and not negative"),
        list(quote(cif(Surv(a, b, s) ~ g, data = change("w", 1, -1), weights = w)), "'weights' is negative in row 1"))
    for (cs in entries) expect_error(eval(cs[[1]]), cs[[2]])
})

test_that("a risk set that empties before later entrants: a warning, the estimate of survfit", {
    # at time 1 both subjects at risk have an event; four enter at 2
    d <- data.frame(a = c(0, 0, 2, 2, 2, 3), b = c(1, 1, 5, 6, 7, 8), s = c(1, 2, 2, 1, 0, 1),
                    w = c(1, 2, 1, 3, 1, 2))
    expect_warning(fit <- cif(Surv(a, b, s) ~ 1, data = d, weights = w),
                   "every subject at risk has an event, and subjects enter later, in group all at time 1: the Aalen-Johansen estimate stays at its value from then on")
    ref <- summary(survival::survfit(survival::Surv(a, b, factor(s)) ~ 1, data = d, weights = w,
                                     id = seq_len(6), timefix = FALSE, conf.type = "none"), times = c(1, 8))
    expect_equal(fit$estimates$time, c(1, 1))
    expect_equal(fit$estimates$est, c(1/3, 2/3))
    expect_equal(summary(fit, times = c(1, 8))$table$est, c(ref$pstate[, 2], ref$pstate[, 3]), tolerance = 1e-14)
    expect_equal(summary(fit, times = c(1, 8))$table$std.err, c(ref$std.err[, 2], ref$std.err[, 3]), tolerance = 1e-12)
})

test_that("a subject of weight 0 changes nothing, missing weights go to na.action", {
    d <- designs_mgus()
    d$w[1:50] <- 0
    kept <- d[-(1:50), ]
    zero <- cif(Surv(enter, leave, status) ~ sex, data = d, weights = w)
    expect_equal(zero$estimates, cif(Surv(enter, leave, status) ~ sex, data = kept, weights = w)$estimates,
                 tolerance = 1e-14)
    d$w[1:50] <- NA
    dropped <- cif(Surv(enter, leave, status) ~ sex, data = d, weights = w, na.action = na.omit)
    expect_equal(dropped$estimates, zero$estimates, tolerance = 1e-14)
    expect_equal(unname(c(dropped$na.action)), 1:50)
})
