# Raw engine results made by hand, for the rules that turn the engines'
# outcomes into R conditions.

# The codes of the named outcomes, from the library's table.
status_codes <- function(names)
{
    tab <- ketumo:::status_table()
    stopifnot(all(names %in% tab$name))
    tab$code[match(names, tab$name)]
}

# A raw engine result with the given outcomes (names, or codes), for the
# rules that turn them into conditions.
fake_raw <- function(status, converged = TRUE, det = NA_real_, n = 3L, nev = 2L)
{
    if (is.character(status)) status <- status_codes(status)
    list(beta = c(0.5, -0.2), converged = converged, cens_det_flag = det,
         status = as.integer(status), beta_var = c(0.01, 0.02),
         beta_if = matrix(0.1, n, 2), event_time = c(1, 2), cum_haz = c(0.1, 0.3),
         cum_haz_se = c(0.05, 0.07), cum_haz_if = matrix(0.01, n, nev))
}
