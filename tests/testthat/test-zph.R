# zph() against survival's cox.zph() of the weighted coxph that the
# Fine-Gray fit is, and its transforms of time worked out by hand.

rhs <- "age + hg + sex"

# zph() and cox.zph() agree: the table to 1e-6 (relative), the transformed
# times, scaled residuals and their variance to 1e-8.
expect_zph_matches <- function(ours, theirs, label)
{
    expect_equal(dimnames(ours$table), dimnames(theirs$table), label = label)
    expect_lt(max(abs(ours$table / theirs$table - 1)), 1e-6, label = paste(label, "table"))
    expect_lt(max(abs(ours$x - theirs$x)), 1e-8, label = paste(label, "x"))
    expect_lt(max(abs(ours$y - theirs$y)), 1e-8, label = paste(label, "y"))
    expect_lt(max(abs(ours$var - theirs$var)), 1e-8, label = paste(label, "var"))
}

# The rank transform of zph(): the rank among the subjects' observed times.
rank_among <- function(times) function(t) vapply(t, function(s) sum(times < s) + (sum(times == s) + 1) / 2, 0)

test_that("Kaplan-Meier weights: cox.zph of the finegray() coxph, for each transform, by term and by column", {
    fgw_skip_long()
    d <- zph_mgus()
    peer <- zph_km_peer(d, rhs)
    fit <- fgweight(Surv(etime, status) ~ age + hg + sex, data = d)
    cases <- list(km = "km", identity = "identity", rank = rank_among(d$etime), log = log)
    for (tr in names(cases)) for (terms in c(TRUE, FALSE)) {
        ours <- zph(fit, transform = if (tr == "rank") "rank" else cases[[tr]], terms = terms)
        theirs <- survival::cox.zph(peer, transform = cases[[tr]], terms = terms)
        expect_zph_matches(ours, theirs, paste(tr, terms))
    }
    expect_identical(zph(fit, global = FALSE)$table, zph(fit)$table[1:3, ])
})

test_that("Cox-model weights: cox.zph of the coxph of the Cox-weight expansion", {
    cs <- zph_cox_case()
    fit <- fgweight(Surv(time, cause) ~ age10 + male + hgb, data = cs$d, censoring = ~ age10 + male)
    for (tr in c("km", "identity")) {
        ours <- zph(fit, transform = tr)
        theirs <- survival::cox.zph(cs$peer, transform = tr)
        rownames(theirs$table) <- rownames(ours$table)
        dimnames(theirs$var) <- dimnames(ours$var)
        colnames(theirs$y) <- colnames(ours$y)
        expect_zph_matches(ours, theirs, tr)
    }
})

test_that("stratified censoring models: cox.zph of the coxph of the within-stratum expansion", {
    mg <- mgus2_no_ties()
    d <- data.frame(time = mg$time, cause = mg$cause, mg$Z, g = mg$g)
    cases <- list(km_strata = list(censoring = ~ strata(g),
                                   G = km_cens_curve(mg$time, mg$cause, mg$g)),
                  cox_strata = list(censoring = ~ age10 + strata(g),
                                    G = cox_cens_curve(mg$time, mg$cause, mg$zc[, 1L, drop = FALSE],
                                                       strata = mg$g)$G))
    for (model in names(cases)) {
        peer <- peer_ipcw_coxph(mg$time, mg$cause, mg$Z, cases[[model]]$G, strata = mg$g)
        fit <- fgweight(Surv(time, cause) ~ age10 + male + hgb, data = d,
                        censoring = cases[[model]]$censoring)
        for (tr in c("km", "identity")) {
            ours <- zph(fit, transform = tr)
            theirs <- survival::cox.zph(peer, transform = tr)
            dimnames(theirs$table) <- dimnames(ours$table)
            dimnames(theirs$var) <- dimnames(ours$var)
            colnames(theirs$y) <- colnames(ours$y)
            expect_zph_matches(ours, theirs, paste(model, tr))
        }
    }
})

test_that("a reference fit is tested at its coefficients on its data", {
    fgw_skip_long()
    d <- zph_mgus(single = TRUE)
    fit <- fgweight(Surv(etime, status) ~ age + hg + sex, data = d, engine = "reference")
    peer <- zph_km_peer(d, rhs, init = coef(fit))
    for (tr in c("km", "identity"))
        expect_zph_matches(zph(fit, transform = tr), survival::cox.zph(peer, transform = tr), tr)
})

test_that("the km and rank transforms of a small data set, by hand", {
    # event times 2, 3, 5; a competing event at 1 and at 4; censorings at 2, 4, 6
    d <- data.frame(time = c(1, 2, 2, 3, 4, 4, 5, 6), status = c(2, 1, 0, 1, 2, 0, 1, 0),
                    z = c(0.5, 1, -1, 0.2, 1.5, 0, -0.5, 2))
    fit <- fgweight(Surv(time, status) ~ z, data = d)
    # subdistribution risk sets counted: 7 + 1 at time 2, 5 + 1 at 3, 2 + 2 at 5
    expect_equal(zph(fit, "km")$x, c(0, 1 - 7/8, 1 - 7/8 * 5/6))
    # among the times 1, 2, 2, 3, 4, 4, 5, 6
    expect_equal(zph(fit, "rank")$x, c(2.5, 4, 7))
    expect_equal(zph(fit, "identity")$time, c(2, 3, 5))
    # one term: the global test is that term's, as in cox.zph
    tab <- zph(fit)$table
    expect_identical(rownames(tab), c("z", "GLOBAL"))
    expect_identical(tab[1, ], tab[2, ])
})

test_that("print() shows the table; plot() draws each term or the one chosen", {
    d <- fgw_mgus(1:400)
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    z <- zph(fit)
    out <- capture.output(print(z))
    expect_match(out[1], "chisq +df +p")
    expect_match(out[4], "^GLOBAL")
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    expect_identical(plot(z), z)
    expect_identical(plot(z, var = "sex", resid = FALSE, se = FALSE, col = 2), z)
    expect_error(plot(z, var = "hgb"), "'var' must select among the terms (age, sex)", fixed = TRUE)
})

# The curves plot() draws: the y values given to lines().
drawn_curves <- function(draw)
{
    got <- list()
    add <- function(y) got[[length(got) + 1L]] <<- as.vector(y)
    # (lines(x, ...) takes y among its dots; matlines() draws by lines())
    suppressMessages(trace("lines", bquote(.(add)(list(...)[[1L]])), print = FALSE,
                           where = asNamespace("graphics")))
    on.exit(suppressMessages(untrace("lines", where = asNamespace("graphics"))))
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off(), add = TRUE)
    draw()
    got
}

test_that("plot() draws the smooth and the band that plot.cox.zph draws", {
    d <- zph_mgus()[1:500, ]
    fit <- fgweight(Surv(etime, status) ~ age + hg + sex, data = d)
    peer <- zph_km_peer(d, rhs)
    ours <- drawn_curves(function() plot(zph(fit), var = 2))
    theirs <- drawn_curves(function() plot(survival::cox.zph(peer), var = 2))
    # the smooth, then the upper and the lower limit of the band
    expect_length(ours, 3L)
    expect_equal(ours, theirs, tolerance = 1e-8)
})

test_that("the arguments are checked", {
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = fgw_mgus(1:200))
    expect_error(zph(fit, "loglog"),
                 "'transform' must be \"km\", \"rank\", \"identity\" or a function of time", fixed = TRUE)
    expect_error(zph(fit, function(t) t[-1]),
                 "the 'transform' function must return a finite number for each event time", fixed = TRUE)
    expect_error(zph(fit, terms = NA), "'terms' and 'global' must be TRUE or FALSE", fixed = TRUE)
    expect_error(zph(lm(1 ~ 1)), "'fit' must be a fgweight fit", fixed = TRUE)
})

test_that("case weights: cox.zph of the weighted coxph of the expansion", {
    fgw_skip_long()
    cs <- zph_weighted_case()
    fit <- fgweight(Surv(etime, status) ~ age + hg + sex, data = cs$d, weights = w)
    for (tr in c("km", "identity")) {
        ours <- zph(fit, transform = tr, terms = FALSE)
        theirs <- survival::cox.zph(cs$peer, transform = tr, terms = FALSE)
        dimnames(theirs$table) <- dimnames(ours$table)
        dimnames(theirs$var) <- dimnames(ours$var)
        colnames(theirs$y) <- colnames(ours$y)
        expect_zph_matches(ours, theirs, tr)
    }
})

test_that("tied times, zero weights and delayed entry: cox.zph of the expansion's coxph, four censoring models", {
    for (model in names(zph_design_cases())) {
        cs <- zph_design_cases()[[model]]
        for (tr in c("km", "identity")) {
            ours <- zph(cs$fit, transform = tr)
            theirs <- survival::cox.zph(cs$peer, transform = tr)
            label <- paste(model, tr)
            expect_lt(max(abs(ours$table / theirs$table - 1)), 1e-6, label = label)
            expect_lt(max(abs(ours$x - theirs$x)), 1e-8, label = label)
            # (tied events may come in another order)
            expect_lt(max(abs(by_time(ours$y) - by_time(theirs$y))), 1e-8, label = label)
        }
    }
})
