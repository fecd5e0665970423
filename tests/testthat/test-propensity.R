# Inverse-probability-of-treatment weights from a fitted propensity model
# (fgweight(propensity = ps)).  The treatment is x2 of nd_simulate(), which
# depends on the stratum g, as x1 does; the propensity model is a logistic
# regression of x2 on x1 and w.

pr_data <- local({
    d <- nd_simulate(80, 11)
    d$id <- (seq_len(nrow(d)) - 1L) %/% 3L
    d
})
pr_glm <- function(d, weights = NULL)
    suppressWarnings(stats::glm(x2 ~ x1 + w, family = binomial, data = d, weights = weights,
                                control = stats::glm.control(epsilon = 1e-14, maxit = 100)))

test_that("the weights are the inverse probabilities of the fitted propensity, and the coefficients those of the same weights given as known", {
    d <- pr_data
    ps <- pr_glm(d)
    e <- unname(fitted(ps))
    for (estimand in c("ATE", "ATT")) {
        fit <- fgweight(Surv(time, status) ~ x2 + x1, data = d, propensity = ps,
                        estimand = estimand, censoring = ~ w)
        w <- if (estimand == "ATE") ifelse(d$x2 == 1, 1 / e, 1 / (1 - e))
             else ifelse(d$x2 == 1, 1, e / (1 - e))
        expect_equal(fit$weights, w, tolerance = 1e-15, label = estimand)
        known <- fgweight(Surv(time, status) ~ x2 + x1, data = d, weights = fit$weights,
                          censoring = ~ w)
        expect_identical(coef(fit), coef(known), label = estimand)
        expect_identical(fit$basehaz$hazard, known$basehaz$hazard, label = estimand)
        expect_false(isTRUE(all.equal(fit$se, known$se)), label = estimand)
    }
})

test_that("the corrected influence is the derivative of beta in a case weight that enters the propensity model and the regression", {
    # Subject i's prior weight in the glm is 1 + h and its weight in the
    # regression (1 + h) w_i(alpha(h)), every other weight moving with
    # alpha(h); the censoring model moves with the weights, refitted for
    # the Cox model, in its Nelson-Aalen form for the product-limit
    # estimate (the engine's linearisation, test-numderiv.R).  Measured:
    # 2e-10 of the largest entry or less.
    d <- pr_data
    Z <- cbind(d$x2, d$x1)
    cases <- list(list(censoring = ~ 1, Zc = NULL, estimand = "ATE"),
                  list(censoring = ~ w + x1, Zc = cbind(d$w, d$x1), estimand = "ATT"))
    for (cs in cases) {
        weights_at <- function(prior) {
            e <- fitted(pr_glm(d, prior))
            prior * if (cs$estimand == "ATE") ifelse(d$x2 == 1, 1 / e, 1 / (1 - e))
                    else ifelse(d$x2 == 1, 1, e / (1 - e))
        }
        data <- nd_data(d$time, d$status, Z, cs$Zc)
        w0 <- weights_at(rep(1, nrow(d)))
        cens0 <- nd_censoring(data, w0, numeric(ncol(data$Zc)))
        beta0 <- nd_fine_gray(data, w0, cens0$G, numeric(2))$beta
        beta_at <- function(cw) {
            G <- nd_censoring(data, cw, cens0$gamma, along = if (is.null(cs$Zc)) cens0)$G
            nd_fine_gray(data, cw, G, beta0)$beta
        }
        h <- 1e-5
        numeric_if <- t(vapply(seq_len(nrow(d)), function(i) {
            up <- down <- rep(1, nrow(d))
            up[i] <- 1 + h
            down[i] <- 1 - h
            (beta_at(weights_at(up)) - beta_at(weights_at(down))) / (2 * h)
        }, numeric(2)))
        fit <- fgweight(Surv(time, status) ~ x2 + x1, data = d, propensity = pr_glm(d),
                        estimand = cs$estimand, censoring = cs$censoring)
        expect_lt(nd_rel(coef(fit), beta0), 1e-10, label = cs$estimand)
        expect_lt(sc_rel(fit$beta_if, numeric_if), 1e-7, label = cs$estimand)
        expect_lt(nd_rel_var(vcov(fit), crossprod(numeric_if)), 1e-7, label = cs$estimand)
    }
})

test_that("the hazard takes in the propensity model through the coefficients, and every standard error follows the corrected influence", {
    # The hazard influence moves by (D A_i)' dLambda / dbeta, the
    # derivative taken numerically with the weights held.
    d <- pr_data
    ps <- pr_glm(d)
    fit <- fgweight(Surv(time, status) ~ x2 + x1, data = d, propensity = ps, cluster = id)
    known <- fgweight(Surv(time, status) ~ x2 + x1, data = d, weights = fit$weights, cluster = id)
    k <- seq_len(nrow(fit$basehaz))
    moved <- ketumo:::hazard_influence(fit, k) - ketumo:::hazard_influence(known, k)
    s <- fit$sorted
    hazard_at <- function(b)
        ketumo:::scalable_hazard(s$time, s$code, s$X, beta = b, beta_if = 0 * s$X,
                                 weights = s$weights)$cum_haz
    slope <- vapply(1:2, function(a) {
        step <- replace(numeric(2), a, 1e-6)
        (hazard_at(coef(fit) + step) - hazard_at(coef(fit) - step)) / 2e-6
    }, numeric(length(k)))
    expect_lt(sc_rel(moved, (fit$beta_if - known$beta_if) %*% t(slope)), 1e-7)
    expect_equal(vcov(fit), crossprod(rowsum(fit$beta_if, d$id)), tolerance = 1e-12,
                 ignore_attr = TRUE)
    H <- rowsum(ketumo:::hazard_influence(fit, k), d$id)
    expect_equal(fit$basehaz$se, sqrt(colSums(H^2)), tolerance = 1e-10)
    x <- c(1, 0.5)
    B <- rowsum(fit$beta_if, d$id)
    L0 <- fit$basehaz$hazard[5]
    r <- exp(sum(x * coef(fit)))
    cif_se <- sqrt(sum((exp(-L0 * r) * r * (H[, 5] + L0 * drop(B %*% x)))^2))
    pr <- predict(fit, data.frame(x2 = 1, x1 = 0.5), times = fit$basehaz$time[5])
    expect_equal(drop(pr$se), cif_se, tolerance = 1e-10)
    out <- paste(capture.output(summary(fit)), collapse = " ")
    expect_match(out, "inverse-probability-of-treatment weights (ATE) from an estimated propensity model (binomial glm, logit link", fixed = TRUE)
    expect_match(out, "accounts for the estimated propensity model", fixed = TRUE)
})

test_that("the propensity model's rows are matched to the regression's by name", {
    d <- pr_data
    d$x1[5] <- NA
    ref <- fgweight(Surv(time, status) ~ x2 + x1, data = d, propensity = pr_glm(d))
    shuffled <- fgweight(Surv(time, status) ~ x2 + x1, data = d,
                         propensity = pr_glm(d[c(40:80, 1:39), ]))
    expect_equal(shuffled$weights, ref$weights, tolerance = 1e-12)
    e <- fitted(pr_glm(d))
    kept <- d[names(e), ]
    expect_equal(ref$weights, unname(ifelse(kept$x2 == 1, 1 / e, 1 / (1 - e))), tolerance = 1e-15)
    expect_identical(ref$n, 79L)
    # a factor treatment, its first level the untreated as in glm()
    d$arm <- factor(d$x2, 0:1, c("control", "treated"))
    ps_arm <- suppressWarnings(stats::glm(arm ~ x1 + w, family = binomial, data = d,
                                          control = stats::glm.control(epsilon = 1e-14, maxit = 100)))
    arm <- fgweight(Surv(time, status) ~ arm + x1, data = d, propensity = ps_arm)
    expect_equal(arm$weights, ref$weights, tolerance = 1e-12)
    expect_equal(unname(coef(arm)), unname(coef(ref)), tolerance = 1e-10)
    # a response formed from the column is not compared with the column
    d$a12 <- d$x2 + 1
    ps_12 <- suppressWarnings(stats::glm(I(a12 == 2) ~ x1 + w, family = binomial, data = d,
                                         control = stats::glm.control(epsilon = 1e-14, maxit = 100)))
    a12 <- fgweight(Surv(time, status) ~ a12 + x1, data = d, propensity = ps_12)
    expect_equal(a12$weights, ref$weights, tolerance = 1e-12)
})

test_that("a propensity model that cannot give the weights is refused before anything is fitted", {
    d <- pr_data
    ps <- pr_glm(d)
    d$k <- d$x2 + 1
    # the rows reordered and named 1 ... n again: alike by name, other subjects
    renamed <- d[order(d$x1), ]
    rownames(renamed) <- NULL
    cases <- list(
        list(args = list(propensity = ps, weights = quote(x1^2)), msg = "give either 'weights' or 'propensity', not both"),
        list(args = list(propensity = stats::lm(x2 ~ x1, data = d)), msg = "'propensity' must be a fitted glm() of the treatment with family = binomial"),
        list(args = list(propensity = stats::glm(x2 ~ x1, data = d)), msg = "'propensity' must be a fitted glm() of the treatment with family = binomial"),
        list(args = list(propensity = suppressWarnings(stats::glm(cbind(x2, k) ~ x1, family = binomial, data = d))),
             msg = "the response of the propensity model must be the 0/1 treatment"),
        list(args = list(propensity = stats::glm(x2 ~ x1, family = stats::quasibinomial, data = d)),
             msg = "'propensity' must be a fitted glm() of the treatment with family = binomial"),
        list(args = list(propensity = pr_glm(d, rep(2, nrow(d)))), msg = "prior weights that are not all 1"),
        list(args = list(propensity = pr_glm(d[-3, ])),
             msg = "the propensity model was fitted to 79 rows and the regression uses 80, 1 of them not among the propensity model's (the first row '3'): fit the propensity model to the rows the regression uses"),
        list(args = list(propensity = ps, subset = quote(x1 > 0)), msg = "fitted to 80 rows and the regression uses"),
        list(args = list(propensity = pr_glm(renamed)),
             msg = "the treatment of the propensity model ('x2') differs from the column 'x2' of the data in"),
        list(args = list(propensity = ps, estimand = "ATC"), msg = "'estimand' must be \"ATE\" or \"ATT\""),
        list(args = list(estimand = "ATT"), msg = "'estimand' applies to the weights of a propensity model"),
        list(args = list(propensity = ps, engine = "reference"),
             msg = "the reference engine fits unweighted right-censored data of independent subjects only, and this fit has case weights"))
    for (cs in cases)
        expect_error(do.call(fgweight, c(list(Surv(time, status) ~ x2 + x1, data = d), cs$args)),
                     cs$msg, fixed = TRUE)
})
