# Methods for the standardised incidence of standardize(): print(),
# as.data.frame(), tidy() and plot(); see man/standardize.Rd.

# One row per level (or contrast) and time.  which: "cif" the standardised
# incidences (columns level, time, cif, se, lower, upper), "contrasts" the
# differences and ratios (contrast, type, time, estimate, se, lower, upper).
as.data.frame.standardized_cif <- function(x, row.names = NULL, optional = FALSE,
                                           which = c("cif", "contrasts"), ...)
{
    out <- x[[match.arg(which)]]
    if (is.null(out)) stop(call. = FALSE, "there are no contrasts: a single level was standardised")
    rownames(out) <- row.names
    out
}

print.standardized_cif <- function(x, digits = max(3L, getOption("digits") - 3L), ...)
{
    pct <- paste0(round(100 * x$conf.int), "%")
    shown <- function(tab) {
        names(tab)[match(c("lower", "upper"), names(tab))] <- paste(c("lower", "upper"), pct)
        tab
    }
    cat(sprintf("Standardised cumulative incidence by %s, averaged over %d subjects\n",
                x$exposure, x$n))
    cat(sprintf("(limits on the %s scale)\n\n", x$conf.type))
    print(shown(x$cif), digits = digits, row.names = FALSE)
    if (!is.null(x$contrasts)) {
        cat(sprintf("\nContrasts against %s = %s (ratio limits on the log scale)\n\n",
                    x$exposure, x$reference))
        print(shown(x$contrasts), digits = digits, row.names = FALSE)
    }
    invisible(x)
}

# The generics' tidy(): one row per standardised incidence and contrast,
# with term ("cif", "difference" or "ratio"), level (the level or the
# contrast), time, estimate, std.error, conf.low and conf.high.
tidy.standardized_cif <- function(x, ...)
{
    cif <- x$cif
    out <- data.frame(term = "cif", level = cif$level, time = cif$time, estimate = cif$cif,
                      std.error = cif$se, conf.low = cif$lower, conf.high = cif$upper,
                      stringsAsFactors = FALSE)
    con <- x$contrasts
    if (!is.null(con))
        out <- rbind(out, data.frame(term = con$type, level = con$contrast, time = con$time,
                                     estimate = con$estimate, std.error = con$se,
                                     conf.low = con$lower, conf.high = con$upper,
                                     stringsAsFactors = FALSE))
    tidy_frame(out)
}

# The standardised curves at 0 and the fit's event times (thinned as the
# bands of plot.fgweight() are, band_times()), with pointwise bands; with
# contrast = TRUE the differences from the reference level instead.
plot.standardized_cif <- function(x, contrast = FALSE, conf.int = TRUE, col = NULL, lty = 1L,
                                  lwd = 2, xlab = "Time", ylab = NULL, xlim = NULL, ylim = NULL,
                                  legend.pos = "topleft", ...)
{
    pos <- legend_position(legend.pos)
    fit <- x$fit
    times <- c(0, band_times(fit))
    tab <- curve_tables(x, times)[[if (contrast) "contrasts" else "cif"]]
    if (is.null(tab)) stop(call. = FALSE, "there are no contrasts: a single level was standardised")
    if (contrast) tab <- tab[tab$type == "difference", ]
    group <- if (contrast) tab$contrast else tab$level
    y <- if (contrast) tab$estimate else tab$cif
    keys <- unique(group)
    k <- length(keys)
    col <- rep_len(if (is.null(col)) curve_colours(k) else col, k)
    lty <- rep_len(lty, k)
    end <- max(fit$last_time, times)
    if (is.null(xlim)) xlim <- c(0, end)
    if (is.null(ylim)) ylim <- range(y, if (conf.int) c(tab$lower, tab$upper), na.rm = TRUE)
    if (is.null(ylab)) ylab <- if (contrast) "Difference in cumulative incidence"
                               else "Standardised cumulative incidence"
    graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab, ...)
    sx <- c(rep(times, each = 2L)[-1L], end)
    sy <- function(v) rep(v, each = 2L)
    for (j in seq_len(k)) {
        at <- group == keys[j]
        if (conf.int)
            graphics::polygon(c(sx, rev(sx)), c(sy(tab$lower[at]), rev(sy(tab$upper[at]))),
                              col = grDevices::adjustcolor(col[j], alpha.f = 0.15), border = NA)
        graphics::lines(sx, sy(y[at]), col = col[j], lty = lty[j], lwd = lwd)
    }
    labels <- if (contrast) keys else paste(x$exposure, "=", keys)
    graphics::legend(pos$x, pos$y, legend = labels, col = col, lty = lty, lwd = lwd, bty = "n")
    invisible(tab)
}

# The tables cif and contrasts of x at `times`, ordered by level (or
# contrast) and time, formed for a block of times at a time, so that the
# influence matrices (subjects x times) hold no more than about `budget`
# entries each.
curve_tables <- function(x, times, budget = 2^22)
{
    width <- max(1L, floor(budget / x$n))
    blocks <- lapply(split(times, ceiling(seq_along(times) / width)), function(tt)
        standardize.fgweight(x$fit, x$exposure, tt, levels = x$values, reference = x$reference,
                             data = x$data, conf.int = x$conf.int, conf.type = x$conf.type))
    join <- function(what, keys) {
        tab <- do.call(rbind, lapply(blocks, `[[`, what))
        if (is.null(tab)) return(NULL)
        rank <- lapply(keys, function(k) match(tab[[k]], unique(tab[[k]])))
        tab <- tab[do.call(order, c(rank, list(tab$time))), ]
        rownames(tab) <- NULL
        tab
    }
    list(cif = join("cif", "level"), contrasts = join("contrasts", c("contrast", "type")))
}
