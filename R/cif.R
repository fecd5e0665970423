# Nonparametric cumulative incidence: the Aalen-Johansen estimate of the
# cumulative incidence of each cause within each group, with its variance,
# and Gray's K-sample test of equal cumulative incidence of a cause across
# the groups, optionally stratified; see man/cif.Rd.  The work is split in
# four: the model frame, status codes and groups (this file), the subjects
# with their weights, entry times and joined rows (cif_subjects.R), the
# estimates of each group (cif_estimates.R) and the test of each cause
# (cif_gray.R); the methods follow here.
cif <- function(formula, data, cause = NULL, cencode = 0, strata = NULL,
                rho = 0, subset, na.action, weights, id)
{
    call <- match.call()
    if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
        stop(call. = FALSE, "'formula' must be Surv(time, status) ~ group, or Surv(time, status) ~ 1 for a single group")
    if (!is.numeric(rho) || length(rho) != 1L || !is.finite(rho))
        stop(call. = FALSE, "'rho' must be a single finite number")
    mf <- cif_frame(call, formula, parent.frame())
    if (!nrow(mf))
        stop(call. = FALSE, "no subjects are left after 'subset' and 'na.action'")
    resp <- cif_response(stats::model.response(mf))
    codes <- cif_status(resp$status, resp$levels, cencode)
    wanted <- cif_causes(cause, codes)
    subjects <- cif_subjects(mf, resp, codes)
    group <- subjects$group
    influence <- !is.null(resp$entry) || !is.null(subjects$weights) || !is.null(mf[["(id)"]])
    no_test <- if (nlevels(group) > 1L) gray_unavailable(subjects, call)

    estimates <- incidence_estimates(subjects, wanted, codes$labels, influence)
    tests <- if (nlevels(group) > 1L && is.null(no_test))
        gray_tests(subjects$time, subjects$index, group, subjects$strata, wanted, codes$labels, rho)

    events <- event_table(group, subjects$index, codes$labels)
    structure(list(
        estimates = estimates,
        tests = tests,
        tests_note = no_test,
        variance = if (influence) "influence" else "delta",
        groups = levels(group),
        causes = codes$labels[wanted],
        n = stats::setNames(tabulate(group, nlevels(group)), levels(group)),
        events = events[, wanted, drop = FALSE],
        last_time = c(tapply(subjects$time, group, max)),
        cencode = cencode,
        strata = if (is.null(call$strata)) NULL else paste(deparse(call$strata), collapse = ""),
        nstrata = nlevels(subjects$strata),
        rho = rho,
        call = call,
        na.action = attr(mf, "na.action")),
        class = "cif")
}

# The model frame of the response, the grouping variables, the strata,
# the case weights and the subject identifiers.  Surv() is this package's
# fg_surv(), evaluated in an environment that sees everything the
# formula's environment sees; `strata` and `id` reach model.frame() as
# extra variables, so that subset and na.action treat them as they treat
# the formula's variables (they come back as "(strata)" and "(id)").  The
# missing-value filter is applied afterwards (apply_na_action), which
# leaves a frame without missing values uncopied.
cif_frame <- function(call, formula, env)
{
    fenv <- new.env(parent = environment(formula))
    fenv$Surv <- fg_surv
    environment(formula) <- fenv
    if (is.null(call$strata)) call$strata <- NULL
    mf <- call[c(1L, match(c("data", "subset", "strata", "weights", "id"), names(call), 0L))]
    mf$formula <- formula
    mf$na.action <- quote(stats::na.pass)
    mf[[1L]] <- quote(stats::model.frame)
    na.action <- if (is.null(call$na.action)) getOption("na.action") else eval(call$na.action, env)
    apply_na_action(eval(mf, env), na.action)
}

# The parts of the response (response_parts): exit times, status and, for
# Surv(entry, exit, status), entry times, checked to be finite and not
# negative, each entry before its exit.
cif_response <- function(y)
{
    if (inherits(y, "Surv") && !attr(y, "type") %in% c("fgweight", "right", "mright"))
        stop(call. = FALSE, "cif() takes right-censored data, Surv(time, status), or right-censored data with delayed entry, Surv(entry, exit, status)")
    resp <- response_parts(y, entry = TRUE)
    form <- if (is.null(resp$entry)) "Surv(time, status)" else "Surv(entry, exit, status)"
    times <- c(resp$entry, resp$time)
    if (any(!is.finite(times) | times < 0))
        stop(call. = FALSE, sprintf("the times in %s must be finite and not negative", form))
    check_entry(resp$entry, resp$time)
    resp
}

# The groups: the levels of the right-hand side's variable, or of the
# crossing of its variables; a single group "all" for ~ 1.
cif_groups <- function(mf)
{
    skip <- c(attr(attr(mf, "terms"), "response"),
              match(c("(strata)", "(weights)", "(id)"), names(mf), 0L))
    vars <- names(mf)[-skip]
    if (!length(vars)) return(factor(rep("all", nrow(mf))))
    g <- if (length(vars) == 1L) mf[[vars]]
         else interaction(mf[vars], drop = TRUE, sep = ", ", lex.order = TRUE)
    droplevels(as.factor(g))
}

# Status to cause indices: 0 for a censored subject, j for the j-th cause.
# The causes are the status values other than cencode that occur, in
# increasing order, or the levels of a factor status other than cencode
# that occur, in the order of the levels.  Returns list(index, labels).
cif_status <- function(status, levels, cencode)
{
    if (length(cencode) != 1L || is.na(cencode))
        stop(call. = FALSE, "'cencode' must be a single value")
    if (is.null(levels)) {
        censored <- suppressWarnings(as.numeric(cencode))
        if (is.na(censored))
            stop(call. = FALSE, "with a numeric status, 'cencode' must be a number")
        if (any(!is.finite(status)))
            stop(call. = FALSE, "the status values must be finite")
        values <- sort(unique(status[status != censored]))
        index <- match(status, values, nomatch = 0L)
        labels <- as.character(values)
    } else {
        if (!as.character(cencode) %in% levels)
            stop(call. = FALSE, sprintf("'cencode' (%s) is not a level of the status factor (%s)",
                                        cencode, paste(levels, collapse = ", ")))
        observed <- levels[status]
        labels <- levels[levels != cencode & levels %in% observed]
        index <- match(observed, labels, nomatch = 0L)
    }
    if (!length(labels))
        stop(call. = FALSE, "the data have no event: every status is the censoring code")
    list(index = index, labels = labels)
}

# Positions among the causes of the data of the causes asked for (all of
# them when `cause` is NULL).
cif_causes <- function(cause, codes)
{
    if (is.null(cause)) return(seq_along(codes$labels))
    if (!length(cause) || anyNA(cause))
        stop(call. = FALSE, "'cause' must be NULL or status values")
    pos <- match(as.character(cause), codes$labels)
    if (anyNA(pos))
        stop(call. = FALSE, sprintf("cause %s has no event in the data (its causes: %s)",
                                    as.character(cause)[is.na(pos)][1L],
                                    paste(codes$labels, collapse = ", ")))
    unique(pos)
}

# The table of the subjects' events by group (rows) and cause (columns,
# labelled `labels`), as table() makes it.
event_table <- function(group, index, labels)
{
    K <- nlevels(group)
    counts <- matrix(tabulate(as.integer(group) + K * index, K * (length(labels) + 1L)), K)
    structure(counts[, -1L, drop = FALSE], dimnames = stats::setNames(list(levels(group), labels), c("", "")),
              class = "table")
}

# Why Gray's test is not computed for these data, as the note printed with
# the fit; NULL when it is computed.  The test is for unweighted
# right-censored data: case weights, or an entry time after 0 (of a
# subject's first row), leave it undefined.  Asking for it all the same,
# by `strata` or `rho`, is an error.
gray_unavailable <- function(subjects, call)
{
    has <- c(if (!is.null(subjects$weights)) "case weights",
             if (any(subjects$entry > 0)) "delayed entry")
    if (!length(has)) return(NULL)
    why <- sprintf("Gray's test is defined for unweighted right-censored data, and these data have %s",
                   paste(has, collapse = " and "))
    compare <- "compare the groups' curves pointwise, by their estimates and standard errors at chosen times (summary(fit, times = ...))"
    asked <- c("strata", "rho")[c(!is.null(call$strata), !is.null(call$rho))]
    if (length(asked))
        stop(call. = FALSE, sprintf("%s given, but %s: %s", paste0("'", asked, "'", collapse = " and "),
                                    why, compare))
    paste0(why, "; it is not computed: ", compare, ".")
}

# The jump times, estimates and variances of the curve of cause k in group g.
curve_of <- function(object, g, k)
{
    e <- object$estimates
    e[e$group == g & e$cause == k, c("time", "est", "var")]
}

# Values of the right-continuous step function that is 0 before the first
# of the sorted jump times and value[i] from jump_time[i] on, at `at`.
step_value <- function(jump_time, value, at)
{
    c(0, value)[findInterval(at, jump_time) + 1L]
}

# The estimates and variances of every curve at the times `times`; NA
# beyond the last time observed in the group.
summary.cif <- function(object, times, ...)
{
    if (missing(times)) {
        times <- pretty(c(0, max(object$last_time)))
        times <- times[times <= max(object$last_time)]
    }
    if (!is.numeric(times) || !length(times) || anyNA(times))
        stop(call. = FALSE, "'times' must be a vector of numbers")
    rows <- list()
    for (g in object$groups) for (k in object$causes) {
        cv <- curve_of(object, g, k)
        beyond <- times > object$last_time[[g]]
        est <- replace(step_value(cv$time, cv$est, times), beyond, NA)
        var <- replace(step_value(cv$time, cv$var, times), beyond, NA)
        rows[[length(rows) + 1L]] <- data.frame(group = g, cause = k, time = times, est = est,
                                                var = var, std.err = sqrt(var),
                                                stringsAsFactors = FALSE)
    }
    structure(list(table = do.call(rbind, rows), tests = object$tests, tests_note = object$tests_note,
                   variance = object$variance, call = object$call),
              class = "summary.cif")
}

print.summary.cif <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    print_estimates(x$table, digits, x$variance)
    print_gray_tests(x$tests, digits, x$tests_note)
    invisible(x)
}

print.cif <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
    counts <- cbind(n = x$n, unclass(x$events))
    colnames(counts) <- c("n", paste("cause", x$causes))
    cat("Subjects and events by group:\n")
    print(counts)
    cat("\n")
    print_estimates(summary(x)$table, digits, x$variance)
    print_gray_tests(x$tests, digits, x$tests_note)
    invisible(x)
}

# One block per cause: estimates (standard errors) by time and group;
# variance: "delta" or "influence" (the fit's `variance`).
print_estimates <- function(table, digits, variance)
{
    se <- if (identical(variance, "influence")) "infinitesimal-jackknife standard error" else "standard error"
    for (k in unique(table$cause)) {
        tk <- table[table$cause == k, ]
        cell <- ifelse(is.na(tk$est), "NA",
                       paste0(formatC(tk$est, digits = digits, format = "f"), " (",
                              formatC(tk$std.err, digits = digits, format = "f"), ")"))
        m <- matrix(cell, ncol = length(unique(tk$group)),
                    dimnames = list(format(unique(tk$time)), unique(tk$group)))
        cat(sprintf("Cumulative incidence of cause %s (%s) by time and group:\n", k, se))
        print(m, quote = FALSE, right = TRUE)
        cat("\n")
    }
}

# Gray's tests, one row per cause: the statistics to `digits` significant
# digits and each p-value formatted on its own, as print.htest formats
# one (formatted together, a small p-value would give every other one its
# decimal places).  note: why the test was not computed, or NULL.
print_gray_tests <- function(tests, digits, note)
{
    if (!is.null(note)) writeLines(strwrap(note))
    if (is.null(tests)) return(invisible())
    cat("Gray's test of equal cumulative incidence across groups:\n")
    p <- vapply(tests$p.value, format.pval, "", digits = max(1L, getOption("digits") - 3L))
    out <- data.frame(cause = tests$cause, stat = signif(tests$stat, digits), df = tests$df,
                      p.value = p)
    print(out, row.names = FALSE)
    invisible()
}

# Base-graphics plot: one panel per cause with a curve and pointwise
# confidence band per group ("curves"), or one panel per group with the
# causes' incidences stacked ("stacked").
plot.cif <- function(x, type = c("curves", "stacked"), cause = NULL, conf.int = TRUE,
                     conf.level = 0.95, col = NULL, lty = 1L, xlab = "Time",
                     ylab = "Cumulative incidence", xlim = NULL, ylim = c(0, 1),
                     legend = TRUE, ...)
{
    type <- match.arg(type)
    causes <- if (is.null(cause)) x$causes else as.character(cause)
    if (!all(causes %in% x$causes))
        stop(call. = FALSE, sprintf("'cause' must be among the causes of the fit: %s",
                                    paste(x$causes, collapse = ", ")))
    if (is.null(xlim)) xlim <- c(0, max(x$last_time))
    panels <- if (type == "curves") causes else x$groups
    if (length(panels) > 1L) {
        op <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(panels))))
        on.exit(graphics::par(op))
    }
    get_curve <- function(g, k) curve_of(x, g, k)
    for (p in panels) {
        graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab,
                       main = if (type == "curves") paste("Cause", p) else p, ...)
        if (type == "curves") {
            colours <- if (is.null(col)) seq_along(x$groups) else rep_len(col, length(x$groups))
            plot_group_curves(lapply(x$groups, get_curve, k = p), x$last_time, colours,
                              rep_len(lty, length(x$groups)), conf.int, conf.level)
            labels <- x$groups
        } else {
            colours <- if (is.null(col)) seq_along(causes) + 1L else rep_len(col, length(causes))
            plot_stacked(lapply(causes, get_curve, g = p), x$last_time[[p]], colours)
            labels <- paste("cause", causes)
        }
        if (isTRUE(legend) && length(labels) > 1L) {
            if (type == "curves")
                graphics::legend("topleft", legend = labels, col = colours, lty = lty, bty = "n")
            else
                graphics::legend("topleft", legend = labels, fill = colours, border = NA, bty = "n")
        }
    }
    invisible(x)
}

# The corners of a right-continuous step function that is 0 at time 0 and
# value[i] from jump_time[i] on, drawn up to `end`.
step_path <- function(jump_time, value, end)
{
    list(x = c(0, rep(jump_time, each = 2L), end), y = c(0, 0, rep(value, each = 2L)))
}

plot_group_curves <- function(curves, last_time, colours, lty, conf.int, conf.level)
{
    z <- stats::qnorm(1 - (1 - conf.level) / 2)
    for (i in seq_along(curves)) {
        cv <- curves[[i]]
        end <- last_time[[i]]
        if (conf.int && nrow(cv)) {
            lower <- step_path(cv$time, pmax(cv$est - z * sqrt(cv$var), 0), end)
            upper <- step_path(cv$time, pmin(cv$est + z * sqrt(cv$var), 1), end)
            graphics::polygon(c(lower$x, rev(upper$x)), c(lower$y, rev(upper$y)),
                              col = grDevices::adjustcolor(colours[i], alpha.f = 0.2), border = NA)
        }
        path <- step_path(cv$time, cv$est, end)
        graphics::lines(path$x, path$y, col = colours[i], lty = lty[i])
    }
}

# Areas between successive sums of the causes' incidences, from the first
# cause up to the incidence of any event.
plot_stacked <- function(curves, end, colours)
{
    grid <- sort(unique(c(unlist(lapply(curves, `[[`, "time")))))
    below <- numeric(length(grid))
    for (i in seq_along(curves)) {
        above <- below + step_value(curves[[i]]$time, curves[[i]]$est, grid)
        top <- step_path(grid, above, end)
        bottom <- step_path(grid, below, end)
        graphics::polygon(c(bottom$x, rev(top$x)), c(bottom$y, rev(top$y)),
                          col = colours[i], border = NA)
        below <- above
    }
}
