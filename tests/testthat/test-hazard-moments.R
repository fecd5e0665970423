# The clustered moments of the hazard influence (scalable_hazard_moments)
# against the cluster sums of the influence columns, for the four
# censoring models with and without case weights, delayed entry and
# clusters.

# Tied data (40 distinct times) of n subjects in `nstrata` strata, with
# the design: "plain", "weights" (some of them 0) or "entry" (delayed
# entry, a third of the subjects from time 0), and clusters of 1 to 4
# subjects drawn across the strata (NULL: none).
hm_data <- function(design, clustered, nstrata = 3L, seed = 7, n = 300)
{
    d <- sc_simulate(n, seed, ties = 40, nstrata = nstrata)
    n <- length(d$time)
    set.seed(seed + 1)
    if (design == "weights") {
        d$weights <- runif(n, 0.2, 3)
        d$weights[sample.int(n, 20)] <- 0
    }
    if (design == "entry") {
        d$entry <- d$time * runif(n, 0, 0.9)
        d$entry[sample.int(n, n / 3)] <- 0
    }
    if (clustered) d$cluster <- sample(rep(seq_len(n), sample(1:4, n, TRUE))[seq_len(n)])
    d
}

# The moments from the columns: cluster sums of the hazard influence at
# every event time and of the coefficient influence.
hm_columns <- function(fit, cluster)
{
    H <- ketumo:::scalable_hazard_influence(fit, seq_along(fit$event_time))
    g <- if (is.null(cluster)) seq_len(nrow(H)) else cluster
    Hc <- rowsum(H, g)
    list(s2 = colSums(Hc^2), C = crossprod(Hc, rowsum(fit$beta_if, g)))
}

hm_fit <- function(kind, d, correction = TRUE, cluster = NULL, threads = 0L)
    ketumo:::scalable_fit(d$time, d$cause, d$Z, if (kind %in% c("cox", "cox_strata")) d$Zc,
                          if (kind %in% c("km_strata", "cox_strata")) d$strata,
                          cens.correction = correction, weights = d$weights, entry = d$entry,
                          cluster = cluster, threads = threads)

test_that("the moments equal the cluster sums of the influence columns", {
    cases <- expand.grid(kind = c("km", "km_strata", "cox", "cox_strata"),
                         design = c("plain", "weights", "entry"), clustered = c(FALSE, TRUE),
                         stringsAsFactors = FALSE)
    cases$correction <- !(cases$design == "plain" & cases$clustered)
    # so many strata that Kaplan-Meier weights take the columns
    cases <- rbind(cases, data.frame(kind = "km_strata", design = c("plain", "entry"),
                                     clustered = TRUE, correction = TRUE))
    cases$nstrata <- c(rep(3L, nrow(cases) - 2L), 14L, 14L)
    for (k in seq_len(nrow(cases))) {
        cs <- cases[k, ]
        lab <- paste(cs$kind, cs$design, if (cs$clustered) "clusters", cs$nstrata, "strata",
                     if (!cs$correction) "uncorrected")
        d <- hm_data(cs$design, cs$clustered, cs$nstrata)
        fit <- hm_fit(cs$kind, d, cs$correction)
        expect_true(fit$converged, label = lab)
        m <- ketumo:::scalable_hazard_moments(fit, d$cluster)
        ref <- hm_columns(fit, d$cluster)
        expect_equal(m$event_time, fit$event_time, label = lab)
        expect_lt(sc_rel(m$s2, ref$s2), 1e-10, label = paste(lab, "s2"))
        expect_lt(sc_rel(m$C, ref$C), 1e-10, label = paste(lab, "C"))
        if (!cs$clustered)
            expect_lt(sc_rel(m$s2, fit$cum_haz_se^2), 1e-12, label = paste(lab, "cum_haz_se"))
        # the fit given the clusters forms the same moments in its variance stage
        if (cs$clustered) {
            inside <- hm_fit(cs$kind, d, cs$correction, d$cluster)
            expect_identical(inside$beta_if, fit$beta_if, label = lab)
            expect_lt(sc_rel(inside$s2, m$s2), 1e-12, label = paste(lab, "fit s2"))
            expect_lt(sc_rel(inside$C, m$C), 1e-12, label = paste(lab, "fit C"))
        }
    }
})

test_that("on large data the clusters' forms on several threads give the columns' moments", {
    # from 2^14 subjects the clusters are dealt out to up to three forms,
    # each on a thread of its own (where there are threads); on one thread
    # a single form
    for (design in c("weights", "entry"))
        for (kind in c("km", "km_strata")) {
            lab <- paste(kind, design)
            d <- hm_data(design, TRUE, seed = 11, n = 20000)
            fit <- hm_fit(kind, d)
            m <- ketumo:::scalable_hazard_moments(fit, d$cluster)
            ref <- hm_columns(fit, d$cluster)
            expect_lt(sc_rel(m$s2, ref$s2), 1e-10, label = paste(lab, "s2"))
            expect_lt(sc_rel(m$C, ref$C), 1e-10, label = paste(lab, "C"))
            for (threads in 1:2) {
                few <- ketumo:::scalable_hazard_moments(hm_fit(kind, d, threads = threads),
                                                        d$cluster)
                expect_lt(sc_rel(m$s2, few$s2), 1e-12, label = paste(lab, threads, "threads"))
                expect_lt(sc_rel(m$C, few$C), 1e-12, label = paste(lab, threads, "threads C"))
            }
        }
})

test_that("a risk score far out of scale that has come and gone leaves the clustered moments exact", {
    # subjects 30 (censored) and 31 (competing) have z = -600: at beta =
    # -0.05 a risk score of 1e13 in their clusters' terms while they are
    # at risk, and in the competing one's after it; the form's sums must
    # not keep the rounding of such terms once they have changed
    set.seed(2)
    n <- 200
    time <- sort(round(rexp(n), 2))
    cause <- sample(0:2, n, TRUE, prob = c(0.3, 0.4, 0.3))
    cause[30:31] <- c(0L, 2L)
    z <- replace(rnorm(n), 30:31, -600)
    cl <- sample.int(70, n, TRUE)
    for (strata in list(NULL, rep(0:1, length.out = n))) {
        fit <- ketumo:::scalable_fit(time, cause, cbind(z), strata = strata, cluster = cl)
        fit$beta <- -0.05
        m <- ketumo:::scalable_hazard_moments(fit, cl)
        ref <- hm_columns(fit, cl)
        lab <- if (is.null(strata)) "km" else "km_strata"
        expect_lt(sc_rel(m$s2, ref$s2), 1e-12, label = paste(lab, "s2"))
        expect_lt(max(abs(m$s2 / ref$s2 - 1)), 1e-12, label = paste(lab, "s2 at every time"))
        expect_lt(sc_rel(m$C, ref$C), 1e-12, label = paste(lab, "C"))
    }
})

test_that("clusters of one subject each give the moments without clusters exactly", {
    for (kind in c("km", "cox")) {
        d <- hm_data("weights", FALSE)
        fit <- hm_fit(kind, d)
        expect_identical(ketumo:::scalable_hazard_moments(fit, rev(seq_along(d$time))),
                         ketumo:::scalable_hazard_moments(fit), label = kind)
    }
})

test_that("clusters of the wrong length or missing are refused", {
    d <- hm_data("plain", FALSE)
    fit <- hm_fit("km", d)
    expect_null(fit$s2)
    expect_error(ketumo:::scalable_hazard_moments(fit, 1:3),
                 "cluster must give one value per subject")
    expect_error(hm_fit("km", d, cluster = replace(seq_along(d$time), 5, NA)),
                 "the cluster must not be missing")
    expect_error(.Call("ketumo_scalable_fit", d$time, d$cause, d$Z, NULL, NULL, 1L, NULL, NULL,
                       ketumo:::engine_options("fit"), rep(-1L, length(d$time)), PACKAGE = "ketumo"),
                 "cluster codes must lie between 0 and n - 1")
})
