# The fitted object at scale: the data held once, in the engine's order
# and without row names, no coefficient influence, and the caller's view
# of the influence formed again by the engine, the same numbers as the
# engine's own fit gives.

test_that("a fit holds its per-subject data once, without row names or influence", {
    set.seed(11)
    n <- 4000
    d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.5), g = sample(1:3, n, TRUE))
    d$time <- rexp(n)
    d$status <- sample(0:2, n, TRUE)
    rownames(d) <- paste0("s", seq_len(n))
    for (cens in list(~ 1, ~ strata(g), ~ x2)) {
        fit <- fgweight(Surv(time, status) ~ x1 + x2, data = d, censoring = cens)
        p <- length(coef(fit))
        pc <- length(fit$censoring$covariates)
        # time, code, covariates, censoring covariates, permutation, the row
        # names (one string each), the strata codes, the baseline hazard
        per_subject <- n * (8 + 4 + 8 * p + 8 * pc + 4 + 8 + 4) + 56 * n
        bound <- per_subject + 3 * 8 * nrow(fit$basehaz) + 2e5
        label <- deparse(cens)
        expect_lt(as.numeric(object.size(unclass(fit))), bound, label = label)
        expect_null(rownames(fit$sorted$X), label = label)
        expect_null(fit$sorted$beta_if, label = label)
        s <- fit$sorted
        own <- ketumo:::scalable_fit(s$time, s$code, s$X, Zc = if (pc) s$Zc, strata = s$strata)
        B <- fit$beta_if
        expect_identical(rownames(B), rownames(d), label = label)
        expect_identical(unname(B[s$ord, ]), own$beta_if, label = label)
        expect_identical(unname(fit$var), unname(crossprod(own$beta_if)), label = label)
        expect_identical(fit$coef, coef(fit), label = label)
    }
})

test_that("the rows are sorted as order(method = \"radix\") sorts the keys", {
    set.seed(5)
    n <- 3000
    time <- round(rexp(n), 1)
    time[1:20] <- 0
    time[21:40] <- -0
    code <- sample(0:2, n, TRUE)
    X <- cbind(round(rnorm(n), 1), sample(0:1, n, TRUE))
    X[41:60, 1] <- -0
    w <- round(runif(n), 1)
    cl <- sample(c(letters, LETTERS, "a b", "_x"), n, TRUE)
    keys <- list(time, code, X, w, ketumo:::cluster_key(cl))
    expect_identical(.Call("ketumo_order_rows", keys, n, PACKAGE = "ketumo"),
                     order(time, code, X[, 1], X[, 2], w, cl, method = "radix"))
    expect_identical(.Call("ketumo_order_rows", list(c(2, -1, 2, 0, -0), 5:1), 5, PACKAGE = "ketumo"),
                     c(2L, 5L, 4L, 3L, 1L))
})
