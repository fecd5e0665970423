# How soon a user's interrupt stops the double-precision engine: a child R
# session (callr) is sent SIGINT, as Ctrl-C sends it, at several moments
# of each long path, and the seconds from the signal to the end of the
# call are measured (target: at most 0.5 s); the session then fits again.
# The paths: the engine's own call (scalable_fit on sorted arrays) with Cox
# censoring weights and delayed entry, and with clusters, at 6e4
# subjects, with Kaplan-Meier weights at 1e7, and the whole of fgweight()
# at 1e7 with strata, weights, clusters and delayed entry, the R layer
# and its sorting included.
#   Rscript bench/interrupt.R LIB [SCALE]
# SCALE (default 1) multiplies every n.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1L) args[[1L]] else "build/lib")
scale <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 1

# The data of the child session: n subjects, as `d` and sorted as `s`.
make_data <- function(n)
{
    set.seed(1)
    x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.5); z1 <- rnorm(n); g <- sample(0:1, n, TRUE)
    t1 <- rexp(n, 0.1 * exp(0.5 * x1 - 0.3 * x2)); t2 <- rexp(n, 0.1)
    cc <- rexp(n, 0.08 * exp(0.4 * z1 + 0.3 * g))
    entry <- round(runif(n, 0, 2), 4)
    tt <- pmin(t1, t2, cc)
    d <<- data.frame(time = pmax(round(tt + entry, 4), entry + 1e-4), entry = entry,
                     status = ifelse(tt == t1, 1, ifelse(tt == t2, 2, 0)), x1, x2, z1, g,
                     w = runif(n, 0.2, 3), id = sample(max(1, n %/% 3), n, TRUE))
    s <<- d[order(d$time), ]
    invisible()
}

paths <- list(
    list(name = "engine, Cox censoring + delayed entry", n = 6e4, waits = c(0.5, 2, 5, 10, 20),
         call = quote(ketumo:::scalable_fit(s$time, s$status, cbind(s$x1, s$x2), cbind(s$z1),
                                            entry = s$entry, influence = FALSE))),
    list(name = "engine, Cox censoring + clusters", n = 6e4, waits = c(0.5, 2, 5, 10),
         call = quote(ketumo:::scalable_fit(s$time, s$status, cbind(s$x1, s$x2), cbind(s$z1),
                                            cluster = s$id, influence = FALSE))),
    list(name = "engine, Kaplan-Meier", n = 1e7, waits = c(0.3, 1, 2, 3, 4),
         call = quote(ketumo:::scalable_fit(s$time, s$status, cbind(s$x1, s$x2),
                                            influence = FALSE))),
    list(name = "fgweight(), KM strata + weights + clusters + entry", n = 1e7,
         waits = c(0.5, 1, 2, 5, 10, 15, 20),
         call = quote(fgweight(Surv(entry, time, status) ~ x1 + x2, data = d,
                               censoring = ~ strata(g), weights = w, cluster = id))))

cat(sprintf("SIGINT to the end of the call, seconds (target 0.5); %s\n", format(Sys.time())))
cat("| path | n | fit alone s | signal after s | seconds to stop |\n|---|---:|---:|---:|---|\n")
for (path in paths) {
    n <- round(path$n * scale)
    rs <- callr::r_session$new()
    rs$run(function(lib, make, n) {
        suppressPackageStartupMessages({ library(ketumo, lib.loc = lib); library(survival) })
        make(n)
    }, list(lib, make_data, n))
    whole <- rs$run(function(call) system.time(eval(call))[["elapsed"]], list(path$call))
    took <- vapply(path$waits[path$waits < 0.8 * whole], function(wait) {
        rs$call(function(call) tryCatch({ eval(call); "finished" },
                                        interrupt = function(e) "interrupted"), list(path$call))
        Sys.sleep(wait)
        sent <- Sys.time()
        rs$interrupt()
        rs$poll_process(60000)
        stopped <- as.double(difftime(Sys.time(), sent, units = "secs"))
        if (!identical(rs$read()$result, "interrupted")) stop("the call was not interrupted")
        stopifnot(isTRUE(rs$run(function() is.data.frame(d))))
        stopped
    }, 0)
    cat(sprintf("| %s | %.0e | %.1f | %s | %s (max %.3f) |\n", path$name, n, whole,
                paste(path$waits[path$waits < 0.8 * whole], collapse = ", "),
                paste(sprintf("%.3f", took), collapse = ", "), max(took)))
    rs$close()
}
