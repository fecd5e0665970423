# Peers of the residuals and of the proportional-hazards test: the
# Fine-Gray fit as a weighted coxph of the counting-process data, whose
# residuals() and cox.zph() the fgweight fit must reproduce.

# mgus2 with distinct times and complete covariates, haemoglobin also cut
# into three classes (a factor term of two columns).  `single`: times and
# numeric covariates rounded to single precision, the data as the
# reference engine sees them.
zph_mgus <- function(single = FALSE)
{
    d <- fgw_mgus(distinct = TRUE)
    d <- d[stats::complete.cases(d[c("age", "sex", "hgb")]), ]
    if (single) for (v in c("etime", "age", "hgb")) d[[v]] <- as_float32(d[[v]])
    d$hg <- cut(d$hgb, c(0, 11, 13, Inf))
    d$st <- factor(d$status, 0:2, c("censored", "event", "competing"))
    d
}

# The coxph of survival's finegray() form of `d` (Kaplan-Meier weights)
# with the terms of `rhs`, fitted, or held at `init` when given; its rows'
# subjects in `row_id`.
zph_km_peer <- function(d, rhs, init = NULL)
{
    fg <- survival::finegray(surv_formula("Surv(etime, st) ~ ."), data = d, etype = "event",
                             timefix = FALSE)
    args <- list(surv_formula(paste("Surv(fgstart, fgstop, fgstatus) ~", rhs, "+ cluster(id)")),
                 data = quote(fg), weights = quote(fgwt), ties = "breslow", x = TRUE,
                 control = survival::coxph.control(timefix = FALSE,
                                                   iter.max = if (is.null(init)) 20L else 0L))
    # (held at init, coxph warns that it ran out of iterations)
    if (!is.null(init)) args$init <- init
    fit <- suppressWarnings(do.call(survival::coxph, args))
    fit$row_id <- fg$id
    fit
}

# mgus2_no_ties() with Cox-model censoring weights (censoring on age and
# sex): the data frame for fgweight() and the coxph of its expansion with
# those weights.
zph_cox_case <- local({
    cache <- NULL
    function() {
        if (!is.null(cache)) return(cache)
        mg <- mgus2_no_ties()
        cc <- cox_cens_curve(mg$time, mg$cause, mg$zc)
        d <- data.frame(time = mg$time, cause = mg$cause, mg$Z)
        cache <<- list(d = d, peer = peer_ipcw_coxph(mg$time, mg$cause, mg$Z, cc$G))
        cache
    }
})

# The mgus2 data of zph_mgus() with case weights 0.5 ... 2 cycling with the
# row, and the weighted coxph (x kept) of its Fine-Gray expansion
# (dg_expand(), Kaplan-Meier weights).
zph_weighted_case <- function()
{
    d <- zph_mgus()
    d$w <- 0.5 + (seq_len(nrow(d)) %% 7) / 4
    X <- stats::model.matrix(~ age + hg + sex, d)[, -1L]
    colnames(X) <- c("age", "hg2", "hg3", "male")
    ex <- dg_with_covariates(dg_expand(d$etime, d$status, w = d$w), X)
    peer <- survival::coxph(survival::Surv(start, stop, status) ~ age + hg2 + hg3 + male,
                            data = ex, weights = weight, ties = "breslow", x = TRUE,
                            control = dg_control())
    peer$row_id <- ex$id
    list(d = d, peer = peer)
}

# Tied simulated data (dg_simulate()) with case weights, ten of them 0,
# and delayed entry, for each of the four censoring models: the fgweight
# fit and the coxph (x kept) of the expansion of dg_expand().
zph_design_cases <- local({
    cache <- NULL
    function() {
        if (!is.null(cache)) return(cache)
        d <- dg_simulate(400, 3, zeros = 10)
        models <- list(km = list(~ 1, NULL, NULL), km_strata = list(~ strata(g), NULL, d$g),
                       cox = list(~ zc, d$zc, NULL), cox_strata = list(~ zc + strata(g), d$zc, d$g))
        cache <<- lapply(models, function(m) {
            ex <- dg_with_covariates(dg_expand(d$exit, d$status, entry = d$entry, w = d$w,
                                               Zc = m[[2]], strata = m[[3]]), d[c("x1", "x2")])
            list(fit = fgweight(Surv(entry, exit, status) ~ x1 + x2, data = d, weights = w,
                                censoring = m[[1]]),
                 peer = survival::coxph(survival::Surv(start, stop, status) ~ x1 + x2, data = ex,
                                        weights = weight, ties = "breslow", x = TRUE,
                                        control = dg_control()))
        })
        cache
    }
})

# The rows of a matrix of event residuals sorted by time and then by
# value, so that tied events compare whatever their order.
by_time <- function(M)
    M[do.call(order, c(list(as.numeric(rownames(M))), as.data.frame(M))), , drop = FALSE]
