# predictRisk() for riskRegression: the fit's cumulative incidence at the
# requested times, and Score() of a fit against riskRegression's own
# Fine-Gray model (FGR, which fits by cmprsk::crr) on mgus2.

skip_if_not_installed("riskRegression")
skip_if_not_installed("prodlim")

test_that("predictRisk() is 1 - exp(-L0(t) exp(x'beta)) for each row and time", {
    d <- fgw_mgus()
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
    nd <- data.frame(age = c(60, 80, 70), sex = c("F", "M", "M"), row.names = c("a", "b", "c"))
    times <- c(0, 0.5, 12, 60, 60.5, 1e4)
    p <- riskRegression::predictRisk(fit, nd, times = times, cause = 1)
    L0 <- stepfun(fit$basehaz$time, c(0, fit$basehaz$hazard))(times)
    lp <- coef(fit)[["age"]] * nd$age + coef(fit)[["sexM"]] * (nd$sex == "M")
    expect_identical(dim(p), c(3L, 6L))
    expect_equal(p, 1 - exp(-outer(exp(lp), L0)), tolerance = 1e-14)
    expect_identical(p, riskRegression::predictRisk(fit, nd, times = times))
    expect_identical(p[, 1], c(0, 0, 0))
})

test_that("predictRisk() refuses a cause other than the fit's", {
    d <- fgw_mgus()
    fit <- fgweight(Surv(etime, status) ~ age, data = d)
    expect_error(riskRegression::predictRisk(fit, d[1:2, ], times = 12, cause = 2),
                 "the fit models the cumulative incidence of cause 1, not of cause 2: fit a model for cause 2",
                 fixed = TRUE)
    d$ev <- factor(d$status, 0:2, c("censor", "pcm", "death"))
    fit <- fgweight(Surv(etime, ev) ~ age, data = d, cause = "pcm", cencode = "censor")
    expect_identical(riskRegression::predictRisk(fit, d[1:2, ], times = 12, cause = "pcm"),
                     riskRegression::predictRisk(fit, d[1:2, ], times = 12))
    expect_error(riskRegression::predictRisk(fit, d[1:2, ], times = 12, cause = "death"),
                 "the fit models the cumulative incidence of cause pcm, not of cause death", fixed = TRUE)
})

# riskRegression reads the response of its formulas as a call of Hist(),
# and evaluates the Surv() of the censoring model it builds from them in
# their environment.
hist_formula <- function(text)
{
    e <- new.env(parent = parent.frame())
    e$Hist <- prodlim::Hist
    e$Surv <- survival::Surv
    stats::as.formula(text, env = e)
}

# Score() of the fit and of FGR on the same data, at three horizons, with
# Kaplan-Meier censoring weights on both sides.  crr starts from the fit's
# coefficients: from zero it stops where its score falls below its
# tolerance of 1e-6, some 1e-8 (relative) from the root, and cannot be
# made to go further (its steps are halved until the log likelihood rises,
# which rounding prevents there); `score` is its score where it stopped.
score_pair <- function(d, engine)
{
    fit <- fgweight(Surv(etime, status) ~ age + sex, data = d, engine = engine)
    fgr <- riskRegression::FGR(hist_formula("Hist(etime, status) ~ age + sex"), data = d, cause = 1,
                               init = unname(coef(fit)))
    sc <- riskRegression::Score(list(fg = fit, FGR = fgr), formula = hist_formula("Hist(etime, status) ~ 1"),
                                data = d, times = c(60, 120, 240), cause = 1,
                                metrics = c("brier", "auc"))
    pick <- function(tab, what, m) tab[tab$model == m, ][[what]]
    times <- c(30, 60, 120, 240, 360)
    list(score = fgr$crrFit$score, moved = max(abs(fgr$crrFit$coef - coef(fit))),
         risk = lapply(list(fg = fit, FGR = fgr), riskRegression::predictRisk,
                       newdata = d, times = times, cause = 1),
         brier = lapply(c(fg = "fg", FGR = "FGR"), pick, tab = sc$Brier$score, what = "Brier"),
         auc = lapply(c(fg = "fg", FGR = "FGR"), pick, tab = sc$AUC$score, what = "AUC"))
}

test_that("Score() rates the fit as FGR on mgus2 with distinct times: Brier score and AUC", {
    fgw_skip_long()
    d <- fgw_mgus(distinct = TRUE)
    # the predicted risks agree to the precision of the engine; the
    # scalable engine's coefficients are crr's root, where crr's score is
    # 1e-11, and crr leaves them as they are
    risk_tol <- c(scalable = 1e-12, reference = 1e-5)
    for (engine in c("scalable", "reference")) {
        s <- score_pair(d, engine)
        if (engine == "scalable") {
            expect_lt(max(abs(s$score)), 1e-9)
            expect_identical(s$moved, 0)
        }
        expect_lt(max(abs(s$risk$fg - s$risk$FGR)), risk_tol[[engine]], label = engine)
        expect_length(s$brier$fg, 3L)
        expect_equal(s$brier$fg, s$brier$FGR, tolerance = 1e-6, label = engine)
        expect_equal(s$auc$fg, s$auc$FGR, tolerance = 1e-6, label = engine)
    }
})

test_that("Score() rates the fit as FGR on mgus2 with its tied months: Brier score", {
    # With tied times the fit and crr break ties differently, which moves
    # the coefficients by about 3e-3 of their size: the Brier scores stay
    # within 1e-4, the AUC (a rank statistic of the two covariates) does not.
    fgw_skip_long()
    s <- score_pair(fgw_mgus(), "scalable")
    expect_length(s$brier$fg, 3L)
    expect_lt(max(abs(s$brier$fg - s$brier$FGR)), 1e-4)
})
