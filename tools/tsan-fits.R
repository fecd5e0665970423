# Threaded fits of the double-precision engine for tools/tsan-r.sh: every
# censoring model with delayed entry, clusters and weights at sizes where
# the threads run, the exact pair sums, a prediction, a worker's injected
# failure, refused threads, and a fit interrupted by SIGINT from a child
# shell.  Stops on a result that is not the expected one.
#   R -f tools/tsan-fits.R --args LIB
lib <- commandArgs(trailingOnly = TRUE)[[1]]
suppressPackageStartupMessages({ library(ketumo, lib.loc = lib); library(survival) })
source("tests/testthat/helper-threads.R")
# Cox censoring weights on 4000 subjects (their threads run from a few
# hundred competing events on), Kaplan-Meier weights on 20000 (the
# clusters' forms from 2^14) and 150000 (the rows on threads of their own)
d <- thr_data(20000)
small <- d[1:4000, ]
s <- small[order(small$time), ]
fits <- list(
    fgweight(Surv(entry, time, status) ~ x1 + x2, data = small, censoring = ~ z1),
    fgweight(Surv(time, status) ~ x1 + x2, data = small, censoring = ~ z1 + strata(g),
             cluster = id),
    fgweight(Surv(entry, time, status) ~ x1 + x2, data = small, censoring = ~ z1,
             cens.correction = FALSE),
    fgweight(Surv(entry, time, status) ~ x1 + x2, data = d, censoring = ~ strata(g),
             weights = w, cluster = id),
    fgweight(Surv(entry, time, status) ~ x1 + x2, data = thr_data(150000), cluster = id))
exact <- ketumo:::scalable_fit(s$time, s$status, cbind(s$x1, s$x2), cbind(s$z1),
                               exact.pairs = TRUE)
pred <- predict(fits[[1]], data.frame(x1 = 0, x2 = 1), times = 5)
.Call("ketumo_thread_faults", 0L, 2L, FALSE, PACKAGE = "ketumo")
failed <- tryCatch(fgweight(Surv(entry, time, status) ~ x1 + x2, data = small,
                            censoring = ~ z1), error = conditionMessage)
.Call("ketumo_thread_faults", 2L, 0L, FALSE, PACKAGE = "ketumo")
refused <- fgweight(Surv(entry, time, status) ~ x1 + x2, data = small, censoring = ~ z1)
invisible(.Call("ketumo_thread_faults", 0L, 0L, FALSE, PACKAGE = "ketumo"))
stopifnot(grepl("worker thread failed", failed), identical(coef(refused), coef(fits[[1]])))
# the shell without the sanitizer's runtime, which it does not run under
Sys.unsetenv("LD_PRELOAD")
system(sprintf("sh -c 'sleep 10; kill -INT %d' &", Sys.getpid()))
interrupted <- tryCatch({
    repeat ketumo:::scalable_fit(s$time, s$status, cbind(s$x1, s$x2), cbind(s$z1),
                                 entry = s$entry, influence = FALSE)
}, interrupt = function(e) "interrupted")
stopifnot(identical(interrupted, "interrupted"))
cat("tsan-fits: done\n")
