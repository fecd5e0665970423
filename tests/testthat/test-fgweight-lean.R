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
    expect_identical(.Call("ketumo_order_rows", keys, n, 0, PACKAGE = "ketumo"),
                     order(time, code, X[, 1], X[, 2], w, cl, method = "radix"))
    expect_identical(.Call("ketumo_order_rows", list(c(2, -1, 2, 0, -0), 5:1), 5, 0,
                           PACKAGE = "ketumo"),
                     c(2L, 5L, 4L, 3L, 1L))
    # clusters numbered in the order of their first rows, as match(x, unique(x))
    ord <- sample.int(n)
    for (x in list(cl, factor(cl), round(X[, 1]) / 2, c(0, -0, NA, 1)[sample.int(4, n, TRUE)]))
        expect_identical(ketumo:::cluster_numbers(ketumo:::cluster_key(x), ord),
                         match(x[ord], unique(x[ord])))
    expect_null(ketumo:::cluster_numbers(NULL, ord))
})

test_that("the sort of the rows runs on the threads options(ketumo.threads) asks for, in one order", {
    # enough rows for the radix passes and the tied runs to split over
    # threads; the option reaches the sort, whose order is the same on
    # any number of threads
    set.seed(6)
    n <- 2e5
    keys <- list(round(rexp(n), 2), sample(0:2, n, TRUE), round(rnorm(n), 1))
    want <- order(keys[[1]], keys[[2]], keys[[3]], method = "radix")
    for (th in c(1, 4))
        expect_identical(.Call("ketumo_order_rows", keys, n, th, PACKAGE = "ketumo"), want,
                         label = paste(th, "threads"))
})

test_that("numeric columns gathered from the frame give the fit of their model matrix, bit for bit", {
    # x2 and k are integer columns, with ties of the times broken by them;
    # I() sends the same numbers through model.matrix().
    set.seed(8)
    n <- 600
    d <- data.frame(x1 = round(rnorm(n), 1), x2 = rbinom(n, 1, 0.5), k = sample(1:4, n, TRUE))
    d$time <- round(rexp(n), 1) + 0.1
    d$status <- sample(0:2, n, TRUE)
    d <- d[sample.int(n), ]
    for (cens in list(~ 1, ~ x1)) {
        cols <- fgweight(Surv(time, status) ~ x1 + x2 + k, data = d, censoring = cens)
        mm <- fgweight(Surv(time, status) ~ x1 + I(x2) + I(k), data = d, censoring = cens)
        expect_true(is.list(ketumo:::design_matrix(cols$terms, model.frame(cols))))
        expect_identical(unname(coef(cols)), unname(coef(mm)))
        expect_identical(unname(vcov(cols)), unname(vcov(mm)))
        expect_identical(cols$basehaz, mm$basehaz)
        expect_identical(unname(cols$means), unname(mm$means))
        expect_identical(cols$sorted$ord, mm$sorted$ord)
        expect_identical(unname(cols$sorted$X), unname(mm$sorted$X))
    }
    expect_identical(names(coef(cols)), c("x1", "x2", "k"))
})

test_that("numeric columns that cannot be fitted are refused with their row", {
    d <- fgw_mgus(1:200)
    d <- d[complete.cases(d), ]
    d$k <- seq_len(nrow(d))
    cases <- list(
        list(data = replace(d, "hgb", list(replace(d$hgb, 9, Inf))), formula = Surv(etime, status) ~ age + hgb,
             msg = "covariate 'hgb' is not finite in row 9"),
        list(data = transform(d, k = 3L), formula = Surv(etime, status) ~ age + k,
             msg = "covariate 'k' is constant"),
        list(data = transform(d, k = replace(k, 4, NA)), formula = Surv(etime, status) ~ age + k,
             na.action = stats::na.pass, msg = "covariate 'k' is not finite in row 4"))
    for (cs in cases)
        expect_error(do.call(fgweight, cs[names(cs) != "msg"]), cs$msg, fixed = TRUE)
})
